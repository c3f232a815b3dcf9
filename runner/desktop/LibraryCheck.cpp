/*
 * Judges a library from its ELF headers alone, read with pread rather than mapped, so a short file
 * gives a failed read instead of a signal. judgeSharedLibrary settles the cheap questions first
 * (regular file, ELF magic, machine, type), then raises one running value, the furthest byte the
 * headers lay claim to, and compares it with the file's length. Each refusal leaves its reason in
 * the caller's string.
 */
#include "LibraryCheck.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace runner {
namespace {

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#else
// A negative value switches off the architecture test in judgeSharedLibrary; ELF class and byte
// order are still compared.
constexpr int kMachine = -1;  // not checked
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// Reads `size` bytes at `offset`; false when the file ends first.
bool readAt(int fd, void *into, std::size_t size, uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop continues where the last piece ended. An
  // interrupted call is repeated; 0 bytes, the end of the file, counts as failure.
  unsigned char *at = static_cast<unsigned char *>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The end of a table of `count` entries of `entry` bytes from `offset`, in 64 bits; UINT64_MAX
// when it cannot be reckoned.
uint64_t tableEnd(uint64_t offset, uint64_t count, uint64_t entry) {
  // Dividing first keeps the product from wrapping. With offset 64, 11 entries of 56 bytes end at
  // 64 + 616 = 680.
  if (entry != 0 && count > (UINT64_MAX - offset) / entry) return UINT64_MAX;
  return offset + count * entry;
}

std::string cutShort(uint64_t end, uint64_t length) {
  return "not a complete shared library: its ELF headers place data up to byte " + std::to_string(end) +
         ", and the file has " + std::to_string(length) + " bytes (a copy cut short?)";
}

}  // namespace

std::string libraryFileOf(const std::string &name) { return name.find('/') == std::string::npos ? "./" + name : name; }

bool judgeSharedLibrary(const std::string &path, std::string &why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  const uint64_t length = static_cast<uint64_t>(info.st_size);
  Elf64_Ehdr header;
  if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    why = "not a shared library (no ELF header)";
    return false;
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != kByteOrder ||
      (kMachine >= 0 && header.e_machine != kMachine)) {
    why = "a library built for another kind of machine (ELF class, byte order or architecture)";
    return false;
  }
  if (header.e_type != ET_DYN) {
    why = "not a shared library (ELF type " + std::to_string(header.e_type) + ")";
    return false;
  }
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr)) {
    why = "not a shared library (no program headers)";
    return false;
  }
  // The program header table must lie inside the file before it is read, as the segment ends come
  // from it.
  uint64_t end = tableEnd(header.e_phoff, header.e_phnum, header.e_phentsize);
  if (end > length) {
    why = cutShort(end, length);
    return false;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!readAt(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
    why = cutShort(end, length);
    return false;
  }
  for (const Elf64_Phdr &segment : segments) {
    if (segment.p_type == PT_NULL || segment.p_filesz == 0) continue;
    // One entry of p_filesz bytes reuses the overflow guard: an absurd size becomes UINT64_MAX and
    // fails the length test below.
    const uint64_t segmentEnd = tableEnd(segment.p_offset, 1, segment.p_filesz);
    if (segmentEnd > end) end = segmentEnd;
    if (segment.p_type == PT_LOAD && segment.p_filesz > segment.p_memsz) {
      why = "not a well-formed shared library (a segment holds more bytes in the file than in memory)";
      return false;
    }
  }
  if (header.e_shnum > 0) {
    if (header.e_shentsize != sizeof(Elf64_Shdr)) {
      why = "not a well-formed shared library (section headers of another size)";
      return false;
    }
    // Linkers usually put this table last in the file, so counting it catches even a copy that
    // lacks only its final bytes.
    const uint64_t sectionsEnd = tableEnd(header.e_shoff, header.e_shnum, header.e_shentsize);
    if (sectionsEnd > end) end = sectionsEnd;
  }
  if (end > length) {
    why = cutShort(end, length);
    return false;
  }
  return true;
}

}  // namespace runner
