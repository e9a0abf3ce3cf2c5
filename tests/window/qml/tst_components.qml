import QtQuick 2.7
import QtTest 1.2

Item {
    width: 640
    height: 200

    TestCase {
        name: "PBar"
        when: windowShown

        function makeBar() {
            var bar = createTemporaryObject(Qt.createComponent("qrc:/PBar.qml"), parent,
                                            {width: 405, height: 26})
            verify(bar)
            return bar
        }

        function fill(bar) {
            return findChild(bar, "filledZone")
        }

        function test_value_is_clamped_and_fill_follows_data() {
            return [
                {tag: "half", value: 50, clamped: 50, width: 201.5},
                {tag: "full", value: 100, clamped: 100, width: 403},
                {tag: "above", value: 150, clamped: 100, width: 403},
                {tag: "below", value: -5, clamped: 0, width: 0},
                {tag: "not a number", value: NaN, clamped: 0, width: 0},
            ]
        }

        function test_value_is_clamped_and_fill_follows(data) {
            var bar = makeBar()
            bar.value = data.value
            compare(bar.value, data.clamped)
            compare(fill(bar).width, data.width)
            compare(fill(bar).x, 1)
            compare(fill(bar).height, 24)
        }

        function test_range_change_alone_does_not_clamp() {
            var bar = makeBar()
            bar.value = 50
            bar.maximum = 40
            compare(bar.value, 50)
            bar.value = 45
            compare(bar.value, 40)
            compare(fill(bar).width, 403)
        }

        function test_maximum_below_minimum_shows_an_empty_bar_data() {
            return [
                {tag: "value below both", minimum: 10, maximum: 5, value: 2},
                {tag: "value between", minimum: 10, maximum: 5, value: 7},
                {tag: "value above both", minimum: 10, maximum: 5, value: 20},
                {tag: "maximum below zero", minimum: 0, maximum: -10, value: 5},
            ]
        }

        function test_maximum_below_minimum_shows_an_empty_bar(data) {
            var bar = makeBar()
            bar.value = 100
            bar.minimum = data.minimum
            bar.maximum = data.maximum
            compare(fill(bar).width, 0)
            bar.value = data.value
            compare(bar.value, data.minimum)
            compare(fill(bar).width, 0)
        }

        // A change of the range alone leaves the value outside it.
        function test_fill_stays_inside_the_bar_data() {
            return [
                {tag: "maximum below the value", minimum: 0, maximum: 40, width: 403},
                {tag: "minimum above the value", minimum: 60, maximum: 100, width: 0},
            ]
        }

        function test_fill_stays_inside_the_bar(data) {
            var bar = makeBar()
            bar.value = 50
            bar.minimum = data.minimum
            bar.maximum = data.maximum
            compare(bar.value, 50)
            compare(fill(bar).width, data.width)
        }

        function test_empty_range_keeps_the_fill() {
            var bar = makeBar()
            bar.maximum = 0
            compare(fill(bar).width, 0)

            bar.maximum = 100
            bar.value = 100
            compare(fill(bar).width, 403)
            // The value is still off the minimum when the range becomes empty.
            bar.maximum = 0
            compare(fill(bar).width, 403)
            bar.value = 0
            compare(fill(bar).width, 403)
        }

        function test_fill_follows_the_bar_width() {
            var bar = makeBar()
            bar.value = 50
            bar.width = 202
            compare(fill(bar).width, 100)
        }
    }

    TestCase {
        name: "MyTextButton"
        when: windowShown

        function makeButton(properties) {
            var button = createTemporaryObject(Qt.createComponent("qrc:/MyTextButton.qml"), parent,
                                               properties)
            verify(button)
            button.width = 135
            button.height = 56
            return button
        }

        function face(button) {
            return findChild(button, "button")
        }

        function label(button) {
            return findChild(button, "text")
        }

        function pointer(button) {
            return findChild(button, "mouseArea").cursorShape
        }

        function test_starts_enabled_in_green() {
            var button = makeButton({buttonText: "<b>DOWNLOAD</b>", buttonTextSize: 14})
            verify(Qt.colorEqual(face(button).color, "#4a8e40"))
            verify(Qt.colorEqual(label(button).color, "white"))
            compare(label(button).font.pointSize, 14)
            compare(label(button).text, "<b>DOWNLOAD</b>")
            compare(pointer(button), Qt.PointingHandCursor)
            compare(face(button).x, 1)
            compare(face(button).width, 133)
            compare(face(button).height, 54)
        }

        function test_clicks_only_while_enabled() {
            var button = makeButton({})
            var spy = createTemporaryObject(spyComponent, parent, {target: button})
            mouseClick(button)
            compare(spy.count, 1)
            button.disable = true
            mouseClick(button)
            compare(spy.count, 1)
            button.disable = false
            mouseClick(button)
            compare(spy.count, 2)
        }

        function test_enabled_colour_shows_only_after_being_disabled() {
            var button = makeButton({enabledColor: "#ff0000"})
            verify(Qt.colorEqual(face(button).color, "#4a8e40"))
            button.disable = true
            verify(Qt.colorEqual(face(button).color, "#787878"))
            verify(Qt.colorEqual(label(button).color, "#a6a6a6"))
            compare(pointer(button), Qt.ArrowCursor)
            button.disable = false
            verify(Qt.colorEqual(face(button).color, "#ff0000"))
            verify(Qt.colorEqual(label(button).color, "white"))
            compare(pointer(button), Qt.PointingHandCursor)
        }

        function test_hover_gradient_only_while_enabled() {
            var button = makeButton({})
            var grad = findChild(button, "grad")
            verify(grad)
            mouseMove(button, 10, 10)
            compare(face(button).gradient, grad)
            mouseMove(parent, button.width + 50, 10)
            verify(!face(button).gradient)

            button.disable = true
            mouseMove(button, 10, 10)
            verify(!face(button).gradient)
        }

        function test_gradient_stays_when_disabled_under_the_pointer() {
            var button = makeButton({})
            var grad = findChild(button, "grad")
            mouseMove(button, 10, 10)
            button.disable = true
            compare(face(button).gradient, grad)
            verify(Qt.colorEqual(label(button).color, "#a6a6a6"))
            mouseMove(parent, button.width + 50, 10)
            compare(face(button).gradient, grad)

            button.disable = false
            compare(face(button).gradient, grad)
            mouseMove(button, 10, 10)
            mouseMove(parent, button.width + 50, 10)
            verify(!face(button).gradient)
        }
    }

    TestCase {
        name: "MyButton"
        when: windowShown

        function test_hover_animates_the_colour_and_click_emits() {
            var button = createTemporaryObject(Qt.createComponent("qrc:/MyButton.qml"), parent,
                                               {buttonImage: "qrc:/imgs/close_button.png"})
            verify(button)
            compare(button.width, 38)
            compare(button.height, 38)
            verify(Qt.colorEqual(button.color, "#292929"))

            mouseMove(button, 5, 5)
            verify(!Qt.colorEqual(button.color, "#4a8e40"))
            tryVerify(function() { return Qt.colorEqual(button.color, "#4a8e40") }, 2000)
            mouseMove(parent, 200, 5)
            tryVerify(function() { return Qt.colorEqual(button.color, "#292929") }, 2000)

            var spy = createTemporaryObject(spyComponent, parent, {target: button})
            mouseClick(button)
            compare(spy.count, 1)
        }
    }

    Component {
        id: spyComponent
        SignalSpy { signalName: "clicked" }
    }
}
