#include "test_pe.h"

#include "temp_dir.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace testpe {

namespace {

constexpr std::uint32_t fileAlignment = 0x200;
constexpr std::uint32_t sectionAlignment = 0x1000;
constexpr std::uint32_t peHeaderAt = 0x40;

class Writer {
public:
    void u8(std::uint8_t value) { bytes.push_back(static_cast<char>(value)); }
    void u16(std::uint16_t value) { little(value, 2); }
    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    void text(const std::string& value) { bytes += value; }
    void padTo(std::size_t size) { bytes.resize(size, '\0'); }
    std::size_t size() const { return bytes.size(); }

    std::string bytes;

private:
    void little(std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i)
            u8(static_cast<std::uint8_t>(value >> (8 * i)));
    }
};

} // namespace

std::string image(Kind kind, const std::string& marker) {
    const bool plus = kind == Kind::Pe32Plus;
    // xor eax, eax; ret: the entry point returns exit status 0.
    std::string code = std::string("\x31\xc0\xc3", 3) + marker;
    if (code.size() > fileAlignment)
        throw std::invalid_argument("marker too long for the code section");

    Writer pe;
    pe.text("MZ");
    pe.padTo(0x3c);
    pe.u32(peHeaderAt);
    pe.padTo(peHeaderAt);

    pe.text(std::string("PE\0\0", 4));
    pe.u16(plus ? 0x8664 : 0x014c); // machine: x86-64 or i386
    pe.u16(1);                      // number of sections
    pe.u32(0);                      // time stamp
    pe.u32(0);                      // symbol table
    pe.u32(0);                      // number of symbols
    pe.u16(plus ? 240 : 224);       // size of the optional header
    pe.u16(plus ? 0x0022 : 0x0102); // executable image; large-address-aware or 32-bit

    pe.u16(plus ? 0x20b : 0x10b); // magic
    pe.u8(0);                     // linker version
    pe.u8(0);
    pe.u32(fileAlignment);    // size of code
    pe.u32(0);                // initialised data
    pe.u32(0);                // uninitialised data
    pe.u32(sectionAlignment); // entry point
    pe.u32(sectionAlignment); // base of code
    if (plus) {
        pe.u64(0x140000000); // image base
    } else {
        pe.u32(2 * sectionAlignment); // base of data
        pe.u32(0x400000);             // image base
    }
    pe.u32(sectionAlignment);
    pe.u32(fileAlignment);
    pe.u16(6); // operating system version
    pe.u16(0);
    pe.u16(0); // image version
    pe.u16(0);
    pe.u16(6); // subsystem version
    pe.u16(0);
    pe.u32(0);                    // Win32 version value
    pe.u32(2 * sectionAlignment); // size of image
    pe.u32(fileAlignment);        // size of headers
    pe.u32(0);                    // checksum
    pe.u16(3);                    // subsystem: console
    pe.u16(0);                    // DLL characteristics
    for (int i = 0; i < 4; ++i)   // stack and heap reserve and commit
        plus ? pe.u64(0x100000) : pe.u32(0x100000);
    pe.u32(0);  // loader flags
    pe.u32(16); // number of data directories
    for (int i = 0; i < 16; ++i)
        pe.u64(0);

    pe.text(std::string(".text\0\0\0", 8));
    pe.u32(static_cast<std::uint32_t>(code.size())); // virtual size
    pe.u32(sectionAlignment);                        // virtual address
    pe.u32(fileAlignment);                           // size of raw data
    pe.u32(fileAlignment);                           // pointer to raw data
    pe.u32(0);                                       // relocations
    pe.u32(0);                                       // line numbers
    pe.u16(0);
    pe.u16(0);
    pe.u32(0x60000020); // code, execute, read
    pe.padTo(fileAlignment);

    pe.text(code);
    pe.padTo(2 * fileAlignment);
    return pe.bytes;
}

void sign(const std::string& input, const std::string& output, const TestCa::Issued& signer) {
    runOrThrow("osslsigncode sign -h sha256 -certs '" + signer.certificatePath + "' -key '" + signer.keyPath +
               "' -in '" + input + "' -out '" + output + "'");
}

void writeSigned(const std::string& path, const TestCa::Issued& signer, Kind kind,
                 const std::string& marker) {
    const std::string unsignedPath = path + ".unsigned";
    TempDir::writeFile(unsignedPath, image(kind, marker));
    sign(unsignedPath, path, signer);
    std::remove(unsignedPath.c_str());
}

} // namespace testpe
