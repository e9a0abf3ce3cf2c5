// Writing what an attempt has gathered, then counting it.

#include "transfer/gathered_write.h"

#include "chunk_info.h"
#include "download_info.h"
#include "file_info.h"
#include "file_writer.h"

GatheredWrite::GatheredWrite(FileInfo& file, ChunkInfo& chunk, FileWriter& writer, DownloadInfo& release,
                             std::int64_t firstOffset)
    : file(file), chunk(chunk), writer(writer), release(release), position(firstOffset),
      data(new char[capacity]), lastFlush(Clock::now()) {}

bool GatheredWrite::flush() {
    if (length == 0)
        return true;
    // A nonzero result from the writer fails the flush before any count changes, and length stays
    // as it was, so the gathered bytes are still held.
    if (writer.write(data.get(), position, static_cast<std::int64_t>(length)) != 0)
        return false;
    const std::int64_t n = static_cast<std::int64_t>(length);
    file.addDownloadedBytes(n);
    release.addDownloadedBytes(static_cast<std::uint64_t>(n));
    chunk.downloaded += n;
    // The next flush writes right after these bytes: from offset 1000, a flush of 300 bytes moves
    // position to 1300.
    position += n;
    length = 0;
    // due() measures the wait from here.
    lastFlush = Clock::now();
    return true;
}
