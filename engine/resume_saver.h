#pragma once

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/RunnableAdapter.h>

#include <exception>
#include <functional>

// Writes the resume file on behalf of the chunk tasks of one file, so that a task that asks
// for a save goes on receiving while the document is written. Saves asked for while one is
// being written are served together by the next document, which is made after all of them.
// The saver works on a thread of Poco's default pool from its construction to its destruction.
class ResumeSaver {
public:
    // save writes the whole resume file and throws when it cannot.
    explicit ResumeSaver(std::function<void()> save);
    // Writes what was asked for and not yet written, then ends the worker.
    ~ResumeSaver();
    ResumeSaver(const ResumeSaver&) = delete;
    ResumeSaver& operator=(const ResumeSaver&) = delete;

    // Asks for a save and returns at once. Throws, once, the failure of an earlier save.
    void request();

private:
    void run();

    std::function<void()> save;
    Poco::Mutex mutex;
    Poco::Condition wake;
    bool asked = false;
    bool stopping = false;
    std::exception_ptr failure;
    Poco::Event ended;
    Poco::RunnableAdapter<ResumeSaver> worker;
};
