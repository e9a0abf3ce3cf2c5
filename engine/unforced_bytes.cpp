#include "unforced_bytes.h"

#include "platform.h"

void UnforcedBytes::opened(const std::shared_ptr<OpenFile>& file) {
    const std::lock_guard<std::mutex> lock(mutex);
    open = file;
}

void UnforcedBytes::written(const std::shared_ptr<OpenFile>& file) {
    const std::lock_guard<std::mutex> lock(mutex);
    // Bytes written after a failure are counted on top of lost ones; the counts are taken back.
    if (!failed && !waiting)
        waiting = file;
}

std::shared_ptr<OpenFile> UnforcedBytes::openFile() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return waiting ? waiting : open.lock();
}

bool UnforcedBytes::force() {
    std::shared_ptr<OpenFile> file;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (failed)
            return false;
        // Taken before the force: a write that lands meanwhile waits for the next one.
        file = std::move(waiting);
    }
    if (!file || file->disk.force(file->handle))
        return true;
    fail();
    return false;
}

void UnforcedBytes::fail() {
    const std::lock_guard<std::mutex> lock(mutex);
    failed = true;
}

bool UnforcedBytes::lost() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return failed;
}

void UnforcedBytes::forget() {
    const std::lock_guard<std::mutex> lock(mutex);
    failed = false;
    waiting.reset();
}
