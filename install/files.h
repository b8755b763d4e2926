// The file list (which of the family's files are on the machine, with their
// version texts and last-write times) and the small file helpers that the
// shared-file counts, the installation checks and the registry key list use.
//
// Helpers at a glance (all texts 8-bit, all buffers bounded, outside text is
// only ever copied, never used as a format):
//   fileExists            the file can be opened for reading
//   endsWithNoCase        suffix test without regard to case
//   getOpenFileSize       size of an open stdio file, position kept
//   readWholeFile         a whole file into a caller buffer
//   extractTaggedText     the text between the first open tag and its close tag
//   replaceText           first occurrence of a text replaced, bounded
//   formatFileTime        a file time as local short date and time
//   readVersionBlock      a file's version resource
//   getFileVersionText    a file's version text (ProductVersion / FileVersion)
//   getFileVersionAndTime a file's fixed version number and last-write time
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "qav_install.h"

namespace qav {

constexpr int kFileNameSize = QAV_FILE_NAME_SIZE;        // 512
constexpr int kFileVersionSize = QAV_FILE_VERSION_SIZE;  // 32
constexpr int kFileTimeSize = QAV_FILE_TIME_SIZE;        // 32
constexpr int kFileListCapacity = QAV_FILE_LIST_CAPACITY;        // 1024
constexpr int kFileListV1Capacity = QAV_FILE_LIST_V1_CAPACITY;   // 512
constexpr int kFilePatternCount = 22;
constexpr int kInfTextBufferSize = 16384;
constexpr int kVersionBlockSize = 8192;
constexpr int kFileStampPartSize = 64;   // date and time parts of formatFileTime

// One row of the file pattern table: used when the Windows mask matches.
struct FilePattern {
  uint32_t mask_low;
  uint32_t mask_high;
  const char *pattern;
  uint32_t reserved;
};
extern const FilePattern filePatternTable[kFilePatternCount];

// ---- File helpers ---------------------------------------------------------

int fileExists(const char *path);
int endsWithNoCase(const char *text, const char *suffix);
int getOpenFileSize(FILE *file, long *size);
// 1 when the whole file (at most buf_size bytes) was read; *read_count gets
// the number of bytes read when read_count is not null. Adds no terminator.
int readWholeFile(const char *path, void *buf, long buf_size, long *read_count);
int extractTaggedText(const char *text, const char *open_tag, const char *close_tag, char *out,
                      int out_size);
// out = text with its first `find` replaced; the empty text when the result
// could not fit. Returns out.
char *replaceText(const char *text, const char *find, char *out, int out_size,
                  const char *replacement);
int formatFileTime(const FILETIME *time, char *out, int out_size);
// Texts go through setErrorText into err (and lastErrorText).
int readVersionBlock(const char *path, void *block, int block_size, char *err);
int getFileVersionText(const char *path, char *out, int out_size);
int getFileVersionAndTime(const char *path, uint32_t version[2], uint32_t time[2], char *err);

// ---- The file list ----------------------------------------------------------

int buildFileList(FileList *list);
int scanOemInfFiles(FileList *list);
int searchFiles(FileList *list, int in_folder, int recursive, const char *wildcard,
                const char *path);
int isListedFileName(const char *file_name);
int copyToFileListV1(const FileList *src, FileListV1 *dst);

}  // namespace qav
