import QtQuick 2.7

Item {
    width: 10
