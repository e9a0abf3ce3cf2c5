#pragma once

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/RunnableAdapter.h>

#include <exception>
#include <functional>
#include <vector>

class FileInfo;

// Writes the resume file on behalf of a transfer, so that neither a chunk task that asks for a
// save nor the end of a file waits while the bytes are forced to disk and the document is
// written: the next file's tasks may already be receiving. Saves asked for while one is being
// written are served together by the next document, which is made after all of them. A failed
// save is handed, once, to the next task that asks for a save, whose attempt then fails as if it
// had saved itself; a later save that succeeds supersedes it. A file's last save that fails
// fails that file, whatever comes after. The saver works on a thread of Poco's default pool from
// its construction until it is finished.
class ResumeSaver {
public:
    // save writes the whole resume file and throws when it cannot.
    explicit ResumeSaver(std::function<void()> save);
    // Finishes the saver if that has not been done.
    ~ResumeSaver();
    ResumeSaver(const ResumeSaver&) = delete;
    ResumeSaver& operator=(const ResumeSaver&) = delete;

    // Asks for a save and returns at once. Throws the failure of an earlier save that no later
    // save has superseded, and then forgets it.
    void request();
    // Asks for the file's last save, once its tasks have ended, and returns at once.
    void requestLast(const FileInfo& file);
    // The first file whose last save failed; null while none has.
    const FileInfo* failedFile() const;

    // Writes what was asked for and not yet written, then ends the worker. True when a failed
    // save is left over that no task was handed. Called once, after the tasks have ended.
    bool finish();

private:
    void run();

    std::function<void()> save;
    mutable Poco::Mutex mutex;
    Poco::Condition wake;
    bool asked = false;
    bool stopping = false;
    std::exception_ptr failure;
    // The files whose last save was asked for and not yet served.
    std::vector<const FileInfo*> lastAsked;
    const FileInfo* failedLast = nullptr;
    bool finished = false;
    Poco::Event ended;
    Poco::RunnableAdapter<ResumeSaver> worker;
};
