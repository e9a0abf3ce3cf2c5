#pragma once

#include "test_ca.h"

#include <string>

// Small Windows executables made at test time: a valid PE image with one code section that
// exits with status 0, unsigned or signed with osslsigncode.
namespace testpe {

enum class Kind { Pe32, Pe32Plus };

// The bytes of an unsigned image. The marker is stored in the code section, so that
// images with different markers differ in their signed digest.
std::string image(Kind kind = Kind::Pe32, const std::string& marker = "");

// Signs the PE file at input with the signer's certificate and key into output.
void sign(const std::string& input, const std::string& output, const TestCa::Issued& signer);

// Writes an image signed by the signer to path.
void writeSigned(const std::string& path, const TestCa::Issued& signer, Kind kind = Kind::Pe32,
                 const std::string& marker = "");

} // namespace testpe
