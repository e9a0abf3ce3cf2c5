import QtQuick 2.0

Item {
    id: progressBar

    // Real numbers: a count in KiB passes 2^31 at 2 TiB.
    property real minimum: 0
    property real maximum: 100
    property real value: 0
    // Set while the handler assigns the clamped value, whose own change needs no handling.
    property bool clamping: false

    onValueChanged: {
        if (clamping)
            return
        clamping = true
        // Not a number, or any value while the maximum lies below the minimum: the minimum.
        if (!(value > minimum) || maximum < minimum)
            value = minimum
        else if (value > maximum)
            value = maximum
        clamping = false
    }

    Rectangle {
        id: filledZoneBack
        objectName: "filledZoneBack"
        x: 0
        y: 0
        width: progressBar.width
        height: progressBar.height
        color: "#1b1b1b"
        radius: 4
    }

    Rectangle {
        id: filledZone
        objectName: "filledZone"
        x: 1
        y: 1
        height: progressBar.height - 2
        color: "#4a8e40"
        radius: 4
        width: {
            var range = progressBar.maximum - progressBar.minimum
            // An empty range gives NaN, which the item ignores, so the fill keeps its width; the
            // division alone would give Infinity whenever the value is off the minimum.
            if (range === 0)
                return NaN
            if (range < 0)
                return 0
            // A change of the range alone may leave the value outside it.
            var share = (progressBar.value - progressBar.minimum) / range
            return Math.min(Math.max(share, 0), 1) * (progressBar.width - 2)
        }
    }
}
