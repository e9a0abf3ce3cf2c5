#pragma once

// The transfer of one file: a chunk task for every pending chunk, all at once, a failed attempt
// retried once and an interrupted one resumed while the work runs.

#include "chunk_download.h"

#include <Poco/ActiveMethod.h>

#include <atomic>

class Ferrymark;
class FileInfo;
class ResumeSaver;

namespace platform {
class Disk;
}

using ChunkTasks = Poco::ActiveMethod<ChunkDownloadResult, ChunkDownloadArgs, Ferrymark>;

// Starts a task through chunkTasks for each pending chunk of the file and handles each result as
// its task ends, until no task is left; the tasks write through one writer on the file's target
// file on disk and ask saver for their saves. Returns false when some chunk had a failed attempt
// that went unretried. Throws when the target file cannot be opened, and, once every task has
// ended, the failure of a task that ended without a result. Makes no save of its own.
bool transferChunks(FileInfo& file, platform::Disk& disk, ResumeSaver& saver,
                    const std::atomic<bool>& running, ChunkTasks& chunkTasks);
