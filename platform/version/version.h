// Version resources of programs and libraries.
//
// Our executables and shared libraries carry a VS_VERSIONINFO record (the
// block header and the 52-byte fixed file information) in the ELF note
// section ".note.vsversion": one note named "VSVER" of type 0x5653 whose
// descriptor is the record (cmake/VersionNote.cmake writes it). These calls
// read it back the way the system's version functions do: ask for the size
// of the file's version record, read it into a buffer of that size, then
// query the buffer's root block for the fixed record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

inline constexpr std::uint32_t kVsFixedSignature = 0xFEEF04BDu;
inline constexpr std::uint32_t kVersionNoteType = 0x5653u;
inline constexpr const char* kVersionNoteName = "VSVER";
inline constexpr const char* kVersionNoteSection = ".note.vsversion";

// The fixed file information, 13 little-endian 32-bit words (52 bytes).
struct VsFixedFileInfo {
    std::uint32_t signature = 0;
    std::uint32_t strucVersion = 0;
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::uint32_t fileFlagsMask = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0;
    std::uint32_t fileType = 0;
    std::uint32_t fileSubtype = 0;
    std::uint32_t fileDateMS = 0;
    std::uint32_t fileDateLS = 0;
};
inline constexpr std::size_t kVsFixedFileInfoSize = 52;

// Size in bytes of the file's version record; 0 when the file cannot be
// read, is not an ELF file or carries no version record.
std::uint32_t GetFileVersionInfoSize(const std::string& path);

// Copies the file's version record into data (at most size bytes; size
// from GetFileVersionInfoSize). False when there is none or size is too small.
bool GetFileVersionInfo(const std::string& path, std::uint32_t size, void* data);

// Queries a version record. Only the root block ("\\" or "/") is known: it
// gives the fixed file information. False when the block is malformed, has
// no fixed record or the signature is wrong.
bool VerQueryRoot(const void* block, std::uint32_t size, VsFixedFileInfo* out);

// The three steps in one: the fixed record of the file, when it has one.
std::optional<VsFixedFileInfo> ReadFixedFileInfo(const std::string& path);

// The raw version record of the file (empty when none).
std::vector<std::uint8_t> ReadVersionRecord(const std::string& path);

// The descriptor of the version note inside an in-memory ELF image (for
// callers that already hold the bytes); empty when there is none.
std::vector<std::uint8_t> FindVersionNote(const std::uint8_t* image, std::size_t size);

}  // namespace plat
