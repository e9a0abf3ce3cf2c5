#include "file_info.h"
#include "resume_saver.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace {

// A save that fails where the script says so (saves past its end succeed). Saves from
// holdFrom on wait at their start until the test lets them go.
class ScriptedSave {
public:
    ScriptedSave(std::vector<bool> failures, int holdFrom)
        : failures(std::move(failures)), holdFrom(holdFrom) {}

    std::function<void()> function() {
        return [this] {
            const int index = saves++;
            started.set();
            if (index >= holdFrom)
                release.wait();
            if (static_cast<std::size_t>(index) < failures.size() &&
                failures[static_cast<std::size_t>(index)])
                throw Poco::WriteFileException("download.json");
        };
    }

    Poco::Event started;
    Poco::Event release{Poco::Event::EVENT_MANUALRESET};
    std::atomic<int> saves{0};

private:
    std::vector<bool> failures;
    int holdFrom;
};

TEST(ResumeSaver, HandsAFailedSaveToOneLaterRequest) {
    ScriptedSave save({true}, 1);
    ResumeSaver saver(save.function());
    saver.request();

    // Requests made before the failure is known ask for a save that is held, so none can succeed.
    bool threw = false;
    for (int i = 0; i < 10000 && !threw; ++i) {
        try {
            saver.request();
            Poco::Thread::sleep(1);
        } catch (const Poco::WriteFileException&) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_NO_THROW(saver.request());
    save.release.set();
    EXPECT_FALSE(saver.finish());
}

TEST(ResumeSaver, ALaterSaveThatSucceedsSupersedesAFailedOne) {
    ScriptedSave save({true, false}, 0);
    ResumeSaver saver(save.function());
    saver.request();
    save.started.wait();
    // Asked while the first save is written: served by a second save right after it.
    saver.request();
    save.release.set();

    EXPECT_FALSE(saver.finish());
    EXPECT_EQ(save.saves, 2);
}

TEST(ResumeSaver, AFailedSaveThatNoRequestTookIsLeftOverAtTheEnd) {
    ScriptedSave save({false, true}, 2);
    ResumeSaver saver(save.function());
    saver.request();
    save.started.wait();
    saver.request();

    EXPECT_TRUE(saver.finish());
    EXPECT_EQ(save.saves, 2);
}

TEST(ResumeSaver, ALastSaveThatFailsNamesItsFirstFileWhateverSucceedsAfter) {
    ScriptedSave save({true, false}, 0);
    ResumeSaver saver(save.function());
    FileInfo first;
    FileInfo second;
    FileInfo third;
    saver.requestLast(first);
    save.started.wait();
    // Asked while the first save is held: served together by the second save, which succeeds.
    saver.requestLast(second);
    saver.requestLast(third);
    save.release.set();

    EXPECT_FALSE(saver.finish());
    EXPECT_EQ(save.saves, 2);
    EXPECT_EQ(saver.failedFile(), &first);
}

} // namespace
