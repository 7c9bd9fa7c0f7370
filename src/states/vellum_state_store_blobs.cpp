// Contents and blob I/O of the state store: a file's content as the store
// reads it (bytes the caller holds, or a file below a folder opened without
// following links), streamed through SHA-256 in pieces, and the incremental
// reads and writes of `vellum_state_blobs` rows, which prove every content
// against its length and hash on its way in or out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo::vellum_state_store {
namespace {

// Pieces in which contents move between files, memory, SHA-256 and the
// database. Large enough for throughput, small enough to bound memory.
constexpr std::size_t kPiece = 1 << 20;

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Opens a supplied file: the folder without following a link at its end,
// every component below it without following links, a regular file at the
// end. Answers its size too, which bounds the buffer its reads need.
files::UniqueFd open_source(const std::filesystem::path& root, std::string_view relative_path, off_t& size) {
  if (!relative_path_ok(relative_path)) fail(Error::invalid);
  auto dir = files::open_dir(root);
  if (!dir) fail(Error::invalid);
  const auto parts = split_path(relative_path);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = files::open_at(dir->get(), parts[i], O_RDONLY | O_DIRECTORY);
    if (!next) fail(Error::invalid);
    *dir = std::move(*next);
  }
  // Non-blocking so that a FIFO planted under the name cannot hang the open.
  auto file = files::open_at(dir->get(), parts.back(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) fail(Error::invalid);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) fail(Error::invalid);
  size = st.st_size;
  return std::move(*file);
}

// Streams a content to `sink` in pieces of at most kPiece bytes. A supplied
// file that cannot be opened is invalid input; a read error fails the store.
// The buffer grows only as far as the files read need: one more byte than
// the file's size, so that a file is read whole and its end seen at once.
template <class Sink>
void stream_content(const ContentRef& content, std::vector<std::uint8_t>& buffer, Sink&& sink) {
  if (const auto* bytes = content.bytes) {
    for (std::size_t offset = 0; offset < bytes->size(); offset += kPiece) {
      sink(bytes->data() + offset, std::min(kPiece, bytes->size() - offset));
    }
    return;
  }
  off_t size = 0;
  auto fd = open_source(*content.root, content.relative_path, size);
  const std::size_t wanted =
      size < 0 || static_cast<std::uint64_t>(size) >= kPiece ? kPiece : static_cast<std::size_t>(size) + 1;
  if (buffer.size() < wanted) buffer.resize(wanted);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Error::store_failed);
    }
    if (n == 0) return;
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Reads the supplied file of a content of `length` bytes, fewer than a
// piece, whole into `room`, which has one byte more than that: a file that
// grew shows it there. One that is now longer or shorter has changed since
// it was proven.
void read_whole(const ContentRef& content, std::uint64_t length, std::span<std::uint8_t> room) {
  off_t size = 0;
  auto fd = open_source(*content.root, content.relative_path, size);
  std::size_t filled = 0;
  while (filled < room.size()) {
    const ssize_t n = ::read(fd.get(), room.data() + filled, room.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Error::store_failed);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled != length) fail(Error::integrity_failed);
}

}  // namespace

// ---- contents: supplied bytes or files read without links ---------------------------

ContentRef content_ref(const StateContent& content) {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&content)) return ContentRef{bytes, nullptr, {}};
  const auto& source = std::get<StateFileSource>(content);
  return ContentRef{nullptr, &source.root, source.relative_path};
}

Digest digest_content(const ContentRef& content, std::vector<std::uint8_t>& buffer) {
  hash::Sha256 sha;
  Digest digest;
  stream_content(content, buffer, [&](const std::uint8_t* data, std::size_t size) {
    sha.update(data, size);
    digest.length += size;
  });
  digest.hex = sha.finish_hex();
  return digest;
}

// ---- incremental blob I/O ---------------------------------------------------------

BlobHandle::BlobHandle(SQLite::Database& db, sqlite3_int64 rowid, bool writable) : db_(db) {
  const int rc = sqlite3_blob_open(db.getHandle(), "main", "vellum_state_blobs", "content", rowid,
                                   writable ? 1 : 0, &blob_);
  if (rc != SQLITE_OK) {
    blob_ = nullptr;
    throw SQLite::Exception(db.getHandle(), rc);
  }
}

BlobHandle::~BlobHandle() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

std::uint64_t BlobHandle::size() const { return static_cast<std::uint64_t>(sqlite3_blob_bytes(blob_)); }

bool BlobHandle::reopen(sqlite3_int64 rowid) { return sqlite3_blob_reopen(blob_, rowid) == SQLITE_OK; }

void BlobHandle::read(void* out, std::size_t size, std::uint64_t offset) {
  const int rc = sqlite3_blob_read(blob_, out, static_cast<int>(size), static_cast<int>(offset));
  if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
}

void BlobHandle::write(const void* data, std::size_t size, std::uint64_t offset) {
  const int rc = sqlite3_blob_write(blob_, data, static_cast<int>(size), static_cast<int>(offset));
  if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
}

BlobReader::BlobReader(SQLite::Database& db, bool keep_handle)
    : db_(db),
      find_(db, "SELECT rowid, typeof(content) FROM vellum_state_blobs WHERE blob_hash = ?1"),
      keep_handle_(keep_handle) {}

std::expected<sqlite3_int64, BlobCheck> BlobReader::find_row(std::string_view blob_hash) {
  find_.reset();
  find_.bind(1, std::string(blob_hash));
  if (!find_.executeStep()) return std::unexpected(BlobCheck::missing);
  const sqlite3_int64 rowid = int_column(find_, 0);
  const std::string type = text_column(find_, 1);
  find_.reset();
  if (type != "blob" && type != "text") return std::unexpected(BlobCheck::wrong_length);
  return rowid;
}

BlobCheck BlobReader::check_length(std::string_view blob_hash, std::uint64_t expected_length) {
  const auto rowid = find_row(blob_hash);
  if (!rowid) return rowid.error();
  std::optional<BlobHandle> local;
  BlobHandle& blob = open_row(*rowid, local);
  return blob.size() == expected_length ? BlobCheck::good : BlobCheck::wrong_length;
}

BlobCheck BlobReader::check(std::string_view blob_hash, std::uint64_t expected_length,
                            std::vector<std::uint8_t>* keep) {
  const auto rowid = find_row(blob_hash);
  if (!rowid) return rowid.error();
  std::optional<BlobHandle> local;
  BlobHandle& blob = open_row(*rowid, local);
  const std::uint64_t size = blob.size();
  if (size != expected_length) return BlobCheck::wrong_length;
  hash::Sha256 sha;
  std::uint8_t* target = nullptr;
  if (keep != nullptr) {
    keep->resize(size);
    target = keep->data();
  } else if (buffer_.size() < std::min<std::uint64_t>(kPiece, size)) {
    // Only as large as the blobs read so far need.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size)));
  }
  const std::uint64_t piece = keep != nullptr ? kPiece : std::max<std::uint64_t>(buffer_.size(), 1);
  for (std::uint64_t offset = 0; offset < size; offset += piece) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
    std::uint8_t* out = keep != nullptr ? target + offset : buffer_.data();
    blob.read(out, n, offset);
    sha.update(out, n);
  }
  return sha.finish_hex() == blob_hash ? BlobCheck::good : BlobCheck::wrong_hash;
}

BlobHandle& BlobReader::open_row(sqlite3_int64 rowid, std::optional<BlobHandle>& local) {
  if (!keep_handle_) return local.emplace(db_, rowid, false);
  if (held_ && held_->reopen(rowid)) return *held_;
  held_.reset();
  return held_.emplace(db_, rowid, false);
}

BlobWriter::BlobWriter(SQLite::Database& db, bool ignore_existing) : db_(db) {
  const char* sql = ignore_existing
                        ? "INSERT OR IGNORE INTO vellum_state_blobs (blob_hash, byte_len, content) VALUES (?1, ?2, ?3)"
                        : "INSERT INTO vellum_state_blobs (blob_hash, byte_len, content) VALUES (?1, ?2, ?3)";
  const int rc = sqlite3_prepare_v2(db.getHandle(), sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
}

BlobWriter::~BlobWriter() { sqlite3_finalize(stmt_); }

bool BlobWriter::insert_proven(const std::string& blob_hash, std::span<const std::uint8_t> bytes) {
  return insert_row(blob_hash, bytes.size(), bytes.empty() ? nullptr : bytes.data());
}

bool BlobWriter::insert(const std::string& blob_hash, std::uint64_t length, const ContentRef& content,
                        std::vector<std::uint8_t>& buffer) {
  if (!insert_row(blob_hash, length, nullptr)) return false;
  sqlite3* handle = db_.getHandle();
  BlobHandle blob(db_, sqlite3_last_insert_rowid(handle), true);
  hash::Sha256 sha;
  std::uint64_t written = 0;
  stream_content(content, buffer, [&](const std::uint8_t* data, std::size_t size) {
    if (size > length - written) fail(Error::integrity_failed);
    blob.write(data, size, written);
    sha.update(data, size);
    written += size;
  });
  if (written != length || sha.finish_hex() != blob_hash) fail(Error::integrity_failed);
  return true;
}

bool BlobWriter::insert_row(const std::string& blob_hash, std::uint64_t length, const std::uint8_t* bytes) {
  sqlite3* handle = db_.getHandle();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int rc = sqlite3_bind_text(stmt_, 1, blob_hash.data(), static_cast<int>(blob_hash.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt_, 2, to_i64(length));
  // Too long for SQLite's length limit: the statement fails (store failed).
  if (rc == SQLITE_OK) {
    rc = bytes != nullptr ? sqlite3_bind_blob64(stmt_, 3, bytes, length, SQLITE_STATIC)
                          : sqlite3_bind_zeroblob64(stmt_, 3, length);
  }
  if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
  rc = sqlite3_step(stmt_);
  if (rc != SQLITE_DONE) {
    sqlite3_reset(stmt_);
    throw SQLite::Exception(handle, rc);
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return sqlite3_changes(handle) != 0;
}

bool FileWindow::takes(const ContentRef& content, std::uint64_t length) {
  return content.bytes == nullptr && length < kPiece;
}

void FileWindow::add(const std::string& blob_hash, std::uint64_t length, const ContentRef& content, bool write) {
  if (!items_.empty() && used_ + length + 1 > kBytes) flush();
  items_.push_back(Item{&blob_hash, length, content, write, used_, nullptr});
  used_ += length + 1;
}

void FileWindow::flush() {
  if (items_.empty()) return;
  if (buffer_.size() < used_) buffer_.resize(used_);
  parallel::for_each_index(items_.size(), parallel::worker_count_for(items_.size(), 16),
                           [&](std::size_t, std::size_t i) {
                             Item& item = items_[i];
                             try {
                               const std::span<std::uint8_t> room(buffer_.data() + item.offset, item.length + 1);
                               read_whole(item.content, item.length, room);
                               if (hash::sha256_hex(room.first(item.length)) != *item.blob_hash) {
                                 fail(Error::integrity_failed);
                               }
                             } catch (...) {
                               item.thrown = std::current_exception();
                             }
                             return !item.thrown;
                           });
  for (const Item& item : items_) {
    if (item.thrown) std::rethrow_exception(item.thrown);
    if (item.write) writer_.insert_proven(*item.blob_hash, {buffer_.data() + item.offset, item.length});
  }
  items_.clear();
  used_ = 0;
}

// ==== Contents ================================================================================

StateResult<std::string> content_sha256(const StateContent& content) {
  return guarded([&]() -> StateResult<std::string> {
    std::vector<std::uint8_t> buffer;
    return digest_content(content_ref(content), buffer).hex;
  });
}

}  // namespace pavo::vellum_state_store
