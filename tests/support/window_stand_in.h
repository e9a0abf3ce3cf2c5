#pragma once

#include <QObject>
#include <QString>

// Stands in for the main window where the engine writes its "downloadFolder" property.
class WindowStandIn : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString downloadFolder MEMBER downloadFolder)

public:
    QString downloadFolder;
};
