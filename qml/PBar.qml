import QtQuick 2.0

Item {
    id: progressBar

    property int minimum: 0
    property int maximum: 100
    property int value: 0

    onValueChanged: {
        if (value < minimum)
            value = minimum
        if (value > maximum)
            value = maximum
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
        // An empty range gives NaN, which the item ignores, so the fill keeps its width; the
        // division alone would give Infinity whenever the value is off the minimum.
        width: progressBar.maximum === progressBar.minimum
               ? NaN
               : (progressBar.value - progressBar.minimum) / (progressBar.maximum - progressBar.minimum)
                 * (progressBar.width - 2)
    }
}
