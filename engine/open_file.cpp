// Closing a file with its last holder.

#include "open_file.h"

#include "platform.h"

OpenFile::~OpenFile() {
    disk.closeFile(handle);
}
