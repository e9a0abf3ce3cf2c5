#pragma once

// Whether a target file holds written bytes that may not be on the disk yet.

#include "open_file.h"

#include <memory>
#include <mutex>

// It belongs to the file for the length of the download, not to one writer: each write, through
// whichever writer, leaves the open file here, and a save forces through it, also after the
// writer is gone.
//
// A force that fails loses the bytes it was to hold: a system may drop them after a failed
// write-back and then answer the next force as if nothing had happened. So a failure is kept
// until the file's counts have been taken back to what is on the disk, and no force succeeds
// meanwhile.
class UnforcedBytes {
public:
    // Notes the target file opened for writes, which a save holds against the file's path.
    void opened(const std::shared_ptr<OpenFile>& file);
    // Notes bytes written through file, which stays open until they are forced.
    void written(const std::shared_ptr<OpenFile>& file);
    // The open target file that the bytes went to, while anyone still holds it open; else null.
    std::shared_ptr<OpenFile> openFile() const;
    // Returns once every byte noted so far is on the disk; true at once when none is waiting.
    // False when the disk cannot be made to hold them, and after any failure not yet forgotten.
    bool force();
    // Fails as a force fails, for bytes that are gone in another way.
    void fail();
    // Whether a force has failed since the failure was last forgotten.
    bool lost() const;
    // Forgets a failure and the bytes waiting, once the file counts only what is on the disk.
    void forget();

private:
    mutable std::mutex mutex;
    std::shared_ptr<OpenFile> waiting;
    std::weak_ptr<OpenFile> open;
    bool failed = false;
};
