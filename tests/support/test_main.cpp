/*
 * Runs every Google Test with a QCoreApplication alive and ProgressInfo registered as a metatype.
 */
#include "progress_info.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    qRegisterMetaType<ProgressInfo>("ProgressInfo");
    return RUN_ALL_TESTS();
}
