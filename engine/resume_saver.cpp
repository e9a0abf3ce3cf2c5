/*
 * A worker on Poco's default pool runs save whenever request or requestLast sets asked, taking the
 * pending last-save files in the same step. The flags, the stored failure and the file list share
 * one mutex, which the worker releases only while save runs. request rethrows and clears a stored
 * failure. finish sets stopping and waits on the manual-reset event that the worker sets once it
 * ends.
 */
#include "resume_saver.h"

#include <Poco/ThreadPool.h>

ResumeSaver::ResumeSaver(std::function<void()> save)
    : save(std::move(save)), ended(Poco::Event::EVENT_MANUALRESET), worker(*this, &ResumeSaver::run) {
    Poco::ThreadPool::defaultPool().start(worker);
}

ResumeSaver::~ResumeSaver() {
    if (!finished)
        finish();
}

bool ResumeSaver::finish() {
    {
        Poco::Mutex::ScopedLock lock(mutex);
        stopping = true;
        wake.signal();
    }
    ended.wait();
    finished = true;
    // True only when a failure is still stored that no request rethrew.
    return failure != nullptr;
}

void ResumeSaver::request() {
    Poco::Mutex::ScopedLock lock(mutex);
    if (failure) {
        const std::exception_ptr earlier = failure;
        failure = nullptr;
        std::rethrow_exception(earlier);
    }
    asked = true;
    wake.signal();
}

void ResumeSaver::requestLast(const FileInfo& file) {
    Poco::Mutex::ScopedLock lock(mutex);
    lastAsked.push_back(&file);
    asked = true;
    wake.signal();
}

const FileInfo* ResumeSaver::failedFile() const {
    Poco::Mutex::ScopedLock lock(mutex);
    return failedLast;
}

void ResumeSaver::run() {
    mutex.lock();
    for (;;) {
        // Requests made during a save collapse into one asked flag, so the next document serves
        // them all.
        while (!asked && !stopping)
            wake.wait(mutex);
        // A request pending when stopping is set is still saved before the loop ends.
        if (!asked)
            break;
        asked = false;
        std::vector<const FileInfo*> serving;
        serving.swap(lastAsked);
        mutex.unlock();
        std::exception_ptr outcome;
        try {
            save();
        } catch (...) {
            outcome = std::current_exception();
        }
        mutex.lock();
        // Each outcome replaces the stored one, so a later success clears an unhanded failure,
        // while failedLast keeps its first value.
        failure = outcome;
        // Files end in list order, so the first one served is the earliest.
        if (outcome && !failedLast && !serving.empty())
            failedLast = serving.front();
    }
    mutex.unlock();
    ended.set();
}
