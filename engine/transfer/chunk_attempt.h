#pragma once

// One attempt at one chunk: a ranged GET over a connection of its own, whose answer is held
// against the range before its body is written and counted as it arrives.

#include "chunk_download.h"

#include <atomic>

class DownloadInfo;
class TlsClient;

// Fetches the missing tail of the record's chunk into its file through the record's writer,
// counting every byte written for the file, the release and the chunk, and asking the record's
// saver for a save after the 513th block of the attempt and every 512th block more. Failed: the
// answer is not exactly the asked range, the connection failed while the work ran, a write or a
// save failed (or a failed force has lost bytes of the file), or the attempt counted no byte while
// the work ran; incomplete: the body ended or broke early, or a stop came; complete: the chunk is
// complete. Throws Poco::UnknownURISchemeException, before any connection, for a URL that is
// neither HTTP nor HTTPS.
ChunkDownloadResult attemptChunk(const ChunkDownloadArgs& args, DownloadInfo& release,
                                 const std::atomic<bool>& running, const TlsClient& tls);
