#pragma once

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/RunnableAdapter.h>

#include <exception>
#include <functional>

// Writes the resume file on behalf of the chunk tasks of one file, so that a task that asks for a
// save goes on receiving while the file's bytes are forced to disk and the document is written.
// Saves asked for while one is being written are served together by the next document, which is
// made after all of them. A failed save is handed, once, to the next task that asks for a save,
// whose attempt then fails as if it had saved itself; a later save that succeeds supersedes it.
// The saver works on a thread of Poco's default pool from its construction until it is finished.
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

    // Writes what was asked for and not yet written, then ends the worker. True when a failed
    // save is left over that no task was handed. Called once, after the tasks have ended.
    bool finish();

private:
    void run();

    std::function<void()> save;
    Poco::Mutex mutex;
    Poco::Condition wake;
    bool asked = false;
    bool stopping = false;
    std::exception_ptr failure;
    bool finished = false;
    Poco::Event ended;
    Poco::RunnableAdapter<ResumeSaver> worker;
};
