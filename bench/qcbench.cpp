// qcbench: the benchmark's helper program, in one binary.
//
//   qcbench serve DATA_DIR PAD_PORT NODE_PORT GATEWAY_PORT MAX_REQUESTS MAX_SECONDS
//       A loopback HTTP/1.1 server, one blocking thread per connection, the
//       same on every port:
//         GET  /p/<pad>/export/<name>   sends DATA_DIR/pad-<pad>.<name> (sendfile)
//         POST /api/v0/add?...          reads and discards the (chunked) body,
//                                       answers {"Name":..,"Hash":"QmBench<bytes>",..}
//         POST /api/v0/get?arg=<h>&...  sends DATA_DIR/get-<h>.tar, chunked, by sendfile
//         GET  /ipfs/<cid>?dag-scope=all, asking for a CAR (Accept:
//                                       application/vnd.ipld.car): sends
//                                       DATA_DIR/car-<cid>.car likewise, as a
//                                       CAR in depth-first order
//       It stops after MAX_REQUESTS requests or MAX_SECONDS seconds.
//   qcbench gen-file PATH SIZE SEED        pseudo-random text, SIZE bytes
//   qcbench gen-tar-single PATH HASH SIZE SEED
//   qcbench gen-tar-tree PATH HASH TOTAL FILES DIRS SEED
//       ustar archives shaped as the node's get answers them: entry 0 named
//       by the hash, a directory's members following as hash/...
//   qcbench gen-tree DIR TOTAL FILES DIRS SEED
//       gen-tar-tree's tree (the same names and bytes) as a folder
//   qcbench gen-car-file PATH SIZE SEED
//   qcbench gen-car-tree PATH TOTAL FILES DIRS SEED
//       The same content as gen-tar-single and gen-tar-tree with the same
//       seed, as `ipfs add` makes it by default and `ipfs dag export` writes
//       it (CAR v1, blocks in depth-first order); prints the root's CID.
//   qcbench run STDIN_TEXT OUT_FILE -- ARGV...
//       Runs ARGV with STDIN_TEXT on its standard input and both output
//       streams in OUT_FILE; prints "<wall seconds> <peak RSS KiB> <status>".
//       The peak counts the child and every descendant it waited for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "qcbench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// ---------------------------------------------------------------- data

struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Printable text in lines, so it looks like an export and never compresses
// to nothing.
void FillText(Rng& rng, char* p, std::size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz      ABCDEFGHIJ0123456789.,#*-";
  constexpr std::size_t kLen = sizeof kAlphabet - 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r = rng.Next();
    p[i] = (i % 72 == 71) ? '\n' : kAlphabet[r % kLen];
  }
}

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      Die("write");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

int CreateFile(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(path);
  return fd;
}

// The text of one file, `size` bytes made in pieces of 1 MiB: the same
// bytes however the caller takes them, so that a tar, a CAR and a folder
// made from one seed hold the same content.
class Text {
 public:
  Text(Rng& rng, std::uint64_t size) : rng_(&rng), unmade_(size), left_(size) {}

  std::uint64_t left() const { return left_; }

  // Up to `most` of the next bytes; at least one while any are left.
  std::string_view Take(std::size_t most) {
    if (at_ == buf_.size()) {
      std::size_t n = unmade_ < kPiece ? static_cast<std::size_t>(unmade_) : kPiece;
      buf_.resize(n);
      FillText(*rng_, buf_.data(), n);
      unmade_ -= n;
      at_ = 0;
    }
    std::size_t n = std::min(most, buf_.size() - at_);
    at_ += n;
    left_ -= n;
    return {buf_.data() + at_ - n, n};
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  Rng* rng_;
  std::uint64_t unmade_, left_;
  std::string buf_;
  std::size_t at_ = 0;
};

void WriteText(int fd, Rng& rng, std::uint64_t size) {
  Text text(rng, size);
  while (text.left() > 0) {
    std::string_view piece = text.Take(1 << 20);
    WriteAll(fd, piece.data(), piece.size());
  }
}

int GenFile(const char* path, std::uint64_t size, std::uint64_t seed) {
  Rng rng{seed | 1};
  int fd = CreateFile(path);
  WriteText(fd, rng, size);
  ::close(fd);
  return 0;
}

void Octal(char* field, std::size_t len, std::uint64_t value) {
  std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(value));
}

void TarHeader(int fd, const std::string& name, char type, std::uint64_t size) {
  char h[512] = {};
  if (name.size() > 99) {
    std::fprintf(stderr, "qcbench: name too long: %s\n", name.c_str());
    std::exit(1);
  }
  std::memcpy(h, name.data(), name.size());
  Octal(h + 100, 8, type == '5' ? 0755 : 0644);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, size);
  Octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 257, "ustar\0" "00", 8);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  WriteAll(fd, h, sizeof h);
}

void TarData(int fd, Rng& rng, std::uint64_t size) {
  WriteText(fd, rng, size);
  static const char zeros[512] = {};
  std::size_t pad = (512 - size % 512) % 512;
  WriteAll(fd, zeros, pad);
}

void TarEnd(int fd) {
  static const char zeros[1024] = {};
  WriteAll(fd, zeros, sizeof zeros);
}

int GenTarSingle(const char* path, const std::string& hash, std::uint64_t size, std::uint64_t seed) {
  Rng rng{seed | 1};
  int fd = CreateFile(path);
  TarHeader(fd, hash, '0', size);
  TarData(fd, rng, size);
  TarEnd(fd);
  ::close(fd);
  return 0;
}

// FILES files of TOTAL bytes in all, spread over DIRS directories: the
// names and sizes every form of a generated tree has. The directories and
// files come in the order of their names, as a walk of the tree meets them.
struct TreeShape {
  std::uint64_t total, files, dirs;

  template <typename OnDir, typename OnFile>
  void Walk(OnDir onDir, OnFile onFile) const {
    const std::uint64_t perDir = (files + dirs - 1) / dirs;
    std::uint64_t made = 0;
    for (std::uint64_t d = 0; d < dirs && made < files; ++d) {
      char dir[32];
      std::snprintf(dir, sizeof dir, "d%04llu", static_cast<unsigned long long>(d));
      onDir(std::string(dir));
      for (std::uint64_t f = 0; f < perDir && made < files; ++f, ++made) {
        // Sizes differ a little from file to file but add up to TOTAL.
        std::uint64_t size = total * (made + 1) / files - total * made / files;
        char name[32];
        std::snprintf(name, sizeof name, "f%05llu.md", static_cast<unsigned long long>(made));
        onFile(std::string(dir), std::string(name), size);
      }
    }
  }
};

int GenTarTree(const char* path, const std::string& hash, const TreeShape& shape, std::uint64_t seed) {
  Rng rng{seed | 1};
  int fd = CreateFile(path);
  TarHeader(fd, hash, '5', 0);
  shape.Walk([&](const std::string& dir) { TarHeader(fd, hash + "/" + dir, '5', 0); },
             [&](const std::string& dir, const std::string& name, std::uint64_t size) {
               TarHeader(fd, hash + "/" + dir + "/" + name, '0', size);
               TarData(fd, rng, size);
             });
  TarEnd(fd);
  ::close(fd);
  return 0;
}

// The same tree as a folder (DIR must not exist), for a real node to add.
int GenTree(const char* path, const TreeShape& shape, std::uint64_t seed) {
  Rng rng{seed | 1};
  const std::string root = path;
  if (::mkdir(root.c_str(), 0755) != 0) Die(path);
  shape.Walk(
      [&](const std::string& dir) {
        if (::mkdir((root + "/" + dir).c_str(), 0755) != 0) Die(dir.c_str());
      },
      [&](const std::string& dir, const std::string& name, std::uint64_t size) {
        int fd = CreateFile((root + "/" + dir + "/" + name).c_str());
        WriteText(fd, rng, size);
        ::close(fd);
      });
  return 0;
}

// ---------------------------------------------------------------- CAR

// UnixFS content as `ipfs add` makes it with its defaults (CIDv0, dag-pb
// leaves of 256 KiB, balanced layout of at most 174 links a node, plain
// directories), written as a CAR v1 in the depth-first order a trustless
// gateway answers with (order=dfs; every block once, as this content
// repeats none).
//
// Two passes over the same generated text: the first hashes every block and
// keeps only the nodes that link to others; the second writes the blocks
// root first, making each leaf's bytes again. A depth-first walk meets the
// leaves in the order the text was made (files and directories are made in
// the order of their names), so neither pass holds more than one leaf.

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxLinks = 174;

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A protobuf length-delimited field.
void PutBytes(std::string& out, int field, std::string_view bytes) {
  out += static_cast<char>(field << 3 | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

void PutNumber(std::string& out, int field, std::uint64_t v) {
  out += static_cast<char>(field << 3);
  PutVarint(out, v);
}

// The CIDv0 of a block: its sha2-256 multihash.
std::string CidOf(std::string_view block) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
  return std::string("\x12\x20", 2) + std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string Base58(std::string_view bytes) {
  static const char kDigits[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> num(bytes.begin(), bytes.end());
  std::string out;
  std::size_t start = 0;
  while (start < num.size() && num[start] == 0) {
    out += '1';
    ++start;
  }
  std::string digits;
  while (start < num.size()) {
    unsigned rem = 0;
    for (std::size_t i = start; i < num.size(); ++i) {
      unsigned cur = rem * 256 + num[i];
      num[i] = static_cast<unsigned char>(cur / 58);
      rem = cur % 58;
    }
    digits += kDigits[rem];
    while (start < num.size() && num[start] == 0) ++start;
  }
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::string LeafBlock(std::string_view data) {
  std::string unixfs;
  PutNumber(unixfs, 1, 2);  // File
  if (!data.empty()) PutBytes(unixfs, 2, data);
  PutNumber(unixfs, 3, data.size());
  std::string node;
  PutBytes(node, 1, unixfs);
  return node;
}

struct DagNode {
  std::string cid;
  std::string block;  // empty for a leaf, made again from the text
  std::uint64_t fileSize = 0;
  std::uint64_t treeSize = 0;  // the block and everything below it: a link's Tsize
  bool leaf = false;
  bool firstOfFile = false;  // a leaf that starts a file's text
  std::vector<std::uint32_t> kids;
};

struct NamedKid {
  std::string name;
  std::uint32_t node;
};

class Dag {
 public:
  std::uint32_t AddLeaf(std::string_view data, bool firstOfFile) {
    std::string block = LeafBlock(data);
    DagNode n;
    n.cid = CidOf(block);
    n.fileSize = data.size();
    n.treeSize = block.size();
    n.leaf = true;
    n.firstOfFile = firstOfFile;
    return Keep(std::move(n));
  }

  // A file's node over its parts: a File whose data is in its children.
  std::uint32_t AddFileNode(const std::vector<std::uint32_t>& kids) {
    std::string links, unixfs;
    DagNode n;
    PutNumber(unixfs, 1, 2);
    for (std::uint32_t k : kids) n.fileSize += nodes_[k].fileSize;
    PutNumber(unixfs, 3, n.fileSize);
    for (std::uint32_t k : kids) PutNumber(unixfs, 4, nodes_[k].fileSize);
    for (std::uint32_t k : kids) links += Link(k, "");
    return Finish(std::move(n), links, unixfs, kids);
  }

  // A directory over entries given in the order of their names.
  std::uint32_t AddDirectory(const std::vector<NamedKid>& entries) {
    std::string links, unixfs;
    std::vector<std::uint32_t> kids;
    PutNumber(unixfs, 1, 1);  // Directory
    for (const NamedKid& e : entries) {
      links += Link(e.node, e.name);
      kids.push_back(e.node);
    }
    return Finish(DagNode{}, links, unixfs, kids);
  }

  // A file of the text's next `size` bytes: one leaf, or leaves under a
  // balanced tree of file nodes.
  std::uint32_t AddFile(Text& text) {
    std::vector<std::uint32_t> level;
    std::string chunk;
    do {
      TakeChunk(text, chunk);
      level.push_back(AddLeaf(chunk, level.empty()));
    } while (text.left() > 0);
    while (level.size() > 1) {
      std::vector<std::uint32_t> up;
      for (std::size_t at = 0; at < level.size(); at += kMaxLinks) {
        std::size_t end = std::min(level.size(), at + kMaxLinks);
        up.push_back(AddFileNode(std::vector<std::uint32_t>(level.begin() + at, level.begin() + end)));
      }
      level = std::move(up);
    }
    return level[0];
  }

  static void TakeChunk(Text& text, std::string& chunk) {
    chunk.clear();
    while (chunk.size() < kChunk && text.left() > 0) chunk.append(text.Take(kChunk - chunk.size()));
  }

  // Writes the CAR rooted at `root`, the text made again from `rng` in the
  // file sizes `sizes` (in the order of the walk).
  void WriteCar(const char* path, std::uint32_t root, Rng rng, const std::vector<std::uint64_t>& sizes) {
    int fd = CreateFile(path);
    std::string out;
    std::string header;
    header += "\xa2\x65roots\x81\xd8\x2a";
    header += static_cast<char>(0x58);
    header += static_cast<char>(nodes_[root].cid.size() + 1);
    header += '\0';
    header += nodes_[root].cid;
    header += "\x67version\x01";
    PutVarint(out, header.size());
    out += header;

    std::size_t file = 0;
    std::optional<Text> text;
    std::string chunk;
    std::vector<std::uint32_t> stack{root};
    while (!stack.empty()) {
      const DagNode& n = nodes_[stack.back()];
      stack.pop_back();
      std::string_view block = n.block;
      std::string made;
      if (n.leaf) {
        if (n.firstOfFile) text.emplace(rng, sizes.at(file++));
        TakeChunk(*text, chunk);
        made = LeafBlock(chunk);
        block = made;
      }
      PutVarint(out, n.cid.size() + block.size());
      out += n.cid;
      out += block;
      if (out.size() >= (1 << 20)) {
        WriteAll(fd, out.data(), out.size());
        out.clear();
      }
      stack.insert(stack.end(), n.kids.rbegin(), n.kids.rend());
    }
    WriteAll(fd, out.data(), out.size());
    ::close(fd);
  }

  std::string CidText(std::uint32_t node) const { return Base58(nodes_[node].cid); }

 private:
  std::string Link(std::uint32_t kid, std::string_view name) {
    std::string link;
    PutBytes(link, 1, nodes_[kid].cid);
    PutBytes(link, 2, name);
    PutNumber(link, 3, nodes_[kid].treeSize);
    std::string field;
    PutBytes(field, 2, link);
    return field;
  }

  std::uint32_t Finish(DagNode n, const std::string& links, const std::string& unixfs,
                       const std::vector<std::uint32_t>& kids) {
    n.block = links;
    PutBytes(n.block, 1, unixfs);
    n.cid = CidOf(n.block);
    n.treeSize = n.block.size();
    for (std::uint32_t k : kids) n.treeSize += nodes_[k].treeSize;
    n.kids = kids;
    return Keep(std::move(n));
  }

  std::uint32_t Keep(DagNode n) {
    nodes_.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  std::vector<DagNode> nodes_;
};

// Prints the root's CID.
int GenCarFile(const char* path, std::uint64_t size, std::uint64_t seed) {
  Dag dag;
  Rng rng{seed | 1};
  Text text(rng, size);
  std::uint32_t root = dag.AddFile(text);
  dag.WriteCar(path, root, Rng{seed | 1}, {size});
  std::printf("%s\n", dag.CidText(root).c_str());
  return 0;
}

int GenCarTree(const char* path, const TreeShape& shape, std::uint64_t seed) {
  Dag dag;
  Rng rng{seed | 1};
  std::vector<std::uint64_t> sizes;
  std::vector<NamedKid> top, entries;
  std::string current;
  auto closeDir = [&] {
    if (!current.empty()) top.push_back({current, dag.AddDirectory(entries)});
    entries.clear();
  };
  shape.Walk(
      [&](const std::string& dir) {
        closeDir();
        current = dir;
      },
      [&](const std::string&, const std::string& name, std::uint64_t size) {
        Text text(rng, size);
        entries.push_back({name, dag.AddFile(text)});
        sizes.push_back(size);
      });
  closeDir();
  std::uint32_t root = dag.AddDirectory(top);
  dag.WriteCar(path, root, Rng{seed | 1}, sizes);
  std::printf("%s\n", dag.CidText(root).c_str());
  return 0;
}

// ---------------------------------------------------------------- server

std::string gDataDir;
std::atomic<long> gRequestsLeft{0};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd), buf_(256 * 1024) {}
  ~Conn() { ::close(fd_); }

  int fd() const { return fd_; }

  // Fills the buffer with more bytes; false at the end or on an error.
  bool Fill() {
    if (start_ > 0 && start_ == end_) start_ = end_ = 0;
    if (end_ == buf_.size()) {
      if (start_ == 0) return false;  // a line longer than the buffer
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  // One line without its CRLF.
  bool Line(std::string& out) {
    for (;;) {
      char* begin = buf_.data() + start_;
      void* lf = std::memchr(begin, '\n', end_ - start_);
      if (lf != nullptr) {
        std::size_t len = static_cast<char*>(lf) - begin;
        out.assign(begin, len);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        start_ += len + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Consumes n bytes of body.
  bool Skip(std::uint64_t n) {
    while (n > 0) {
      if (start_ == end_ && !Fill()) return false;
      std::size_t take = end_ - start_;
      if (take > n) take = static_cast<std::size_t>(n);
      start_ += take;
      n -= take;
    }
    return true;
  }

  bool Send(const std::string& text, bool more) {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  bool SendFile(int file, off_t offset, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::sendfile(fd_, file, &offset, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

bool Lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

bool SafeName(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return s[0] != '.';
}

std::string QueryValue(const std::string& target, const std::string& key) {
  std::size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(at, amp - at);
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    at = amp + 1;
  }
  return "";
}

bool Answer(Conn& c, int status, const char* reason, const char* type, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return c.Send(head, true) && c.Send(body, false);
}

bool NotFound(Conn& c, const std::string& what) {
  return Answer(c, 404, "Not Found", "application/json",
                "{\"Message\":\"not found: " + what + "\",\"Code\":0,\"Type\":\"error\"}\n");
}

// DATA_DIR/<prefix><name><suffix> opened, or -1.
int OpenData(const std::string& name, const char* prefix, const char* suffix) {
  if (!SafeName(name)) return -1;
  return ::open((gDataDir + "/" + prefix + name + suffix).c_str(), O_RDONLY | O_CLOEXEC);
}

// A 200 answer of the whole file, chunked in 1 MiB chunks as a node
// streams its answers (no Content-Length); closes the file.
void SendChunked(Conn& c, int in, const std::string& type) {
  struct stat st;
  bool ok = ::fstat(in, &st) == 0 &&
            c.Send("HTTP/1.1 200 OK\r\nContent-Type: " + type +
                       "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                   true);
  constexpr std::size_t kPiece = 1 << 20;
  for (off_t at = 0; ok && at < st.st_size; at += kPiece) {
    std::size_t n = static_cast<std::size_t>(std::min<off_t>(kPiece, st.st_size - at));
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    ok = c.Send(size, true) && c.SendFile(in, at, n) && c.Send("\r\n", true);
  }
  if (ok) c.Send("0\r\n\r\n", false);
  ::close(in);
}

void Serve(int fd) {
  Conn c(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A few requests at most on one connection; each node request comes on a
  // fresh one anyway.
  for (int round = 0; round < 16; ++round) {
    std::string line;
    if (!c.Line(line)) return;
    if (gRequestsLeft.fetch_sub(1) <= 0) return;
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::uint64_t contentLength = 0;
    bool chunked = false, expect = false, acceptsCar = false;
    for (int n = 0; n < 200; ++n) {
      std::string h;
      if (!c.Line(h)) return;
      if (h.empty()) break;
      std::size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      Lower(name);
      Lower(value);
      if (name == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
      if (name == "expect" && value.find("100-continue") != std::string::npos) expect = true;
      if (name == "accept" && value.find("application/vnd.ipld.car") != std::string::npos) acceptsCar = true;
    }
    if (expect && !c.Send("HTTP/1.1 100 Continue\r\n\r\n", false)) return;

    // The request body, counted and thrown away.
    std::uint64_t bodyBytes = 0;
    if (chunked) {
      for (int chunks = 0;; ++chunks) {
        std::string sizeLine;
        if (!c.Line(sizeLine)) return;
        std::uint64_t size = std::strtoull(sizeLine.c_str(), nullptr, 16);
        if (size == 0) {
          std::string trailer;
          do {
            if (!c.Line(trailer)) return;
          } while (!trailer.empty());
          break;
        }
        if (!c.Skip(size)) return;
        std::string crlf;
        if (!c.Line(crlf)) return;
        bodyBytes += size;
      }
    } else {
      if (!c.Skip(contentLength)) return;
      bodyBytes = contentLength;
    }

    std::string path = target.substr(0, target.find('?'));
    if (method == "GET" && path.compare(0, 3, "/p/") == 0) {
      std::size_t ex = path.find("/export/");
      std::string pad = ex == std::string::npos ? "" : path.substr(3, ex - 3);
      std::string name = ex == std::string::npos ? "" : path.substr(ex + 8);
      if (!SafeName(pad) || !SafeName(name)) {
        if (!NotFound(c, path)) return;
        continue;
      }
      std::string file = gDataDir + "/pad-" + pad + "." + name;
      int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (in < 0 || ::fstat(in, &st) != 0) {
        if (in >= 0) ::close(in);
        if (!NotFound(c, path)) return;
        continue;
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
      if (c.Send(head, true)) c.SendFile(in, 0, static_cast<std::size_t>(st.st_size));
      ::close(in);
      return;
    }
    if (method == "POST" && path == "/api/v0/add") {
      std::string body = "{\"Name\":\"pad\",\"Hash\":\"QmBench" + std::to_string(bodyBytes) + "\",\"Size\":\"" +
                         std::to_string(bodyBytes) + "\"}\n";
      Answer(c, 200, "OK", "application/json", body);
      return;
    }
    if (method == "POST" && path == "/api/v0/get") {
      std::string hash = QueryValue(target, "arg");
      int in = OpenData(hash, "get-", ".tar");
      if (in < 0) {
        Answer(c, 500, "Internal Server Error", "application/json",
               "{\"Message\":\"no such archive\",\"Code\":0,\"Type\":\"error\"}\n");
        return;
      }
      SendChunked(c, in, "application/x-tar\r\nTrailer: X-Stream-Error");
      return;
    }
    // A trustless gateway's CAR answer, as Kubo's gateway sends it.
    if (method == "GET" && path.compare(0, 6, "/ipfs/") == 0) {
      int in = OpenData(path.substr(6), "car-", ".car");
      if (!acceptsCar || QueryValue(target, "dag-scope") != "all" || in < 0) {
        if (in >= 0) ::close(in);
        Answer(c, 400, "Bad Request", "text/plain", "only whole prepared CARs are served here\n");
        return;
      }
      SendChunked(c, in, "application/vnd.ipld.car; version=1; order=dfs; dups=y");
      return;
    }
    Answer(c, 404, "Not Found", "text/plain", "404 page not found");
    return;
  }
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(fd, 64) != 0) Die("listen");
  return fd;
}

void AcceptLoop(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    if (gRequestsLeft.load() <= 0) {
      ::close(fd);
      continue;
    }
    std::thread(Serve, fd).detach();
  }
}

int RunServer(const char* dataDir, int padPort, int nodePort, int gatewayPort, long maxRequests, unsigned maxSeconds) {
  gDataDir = dataDir;
  gRequestsLeft = maxRequests;
  ::signal(SIGPIPE, SIG_IGN);
  int pad = Listen(padPort);
  int node = Listen(nodePort);
  int gateway = Listen(gatewayPort);
  // SIGALRM's default action ends the process: the time bound.
  ::alarm(maxSeconds);
  std::thread(AcceptLoop, pad).detach();
  std::thread(AcceptLoop, gateway).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  AcceptLoop(node);
  return 0;
}

// ---------------------------------------------------------------- runner

double Now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int Run(const char* input, const char* outFile, char** argv) {
  int out = ::open(outFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Die(outFile);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) Die("pipe");
  // The answers are a few bytes; the pipe holds them all before the start.
  WriteAll(pipeFds[1], input, std::strlen(input));
  ::close(pipeFds[1]);
  double start = Now();
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::dup2(pipeFds[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "qcbench: exec %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  double elapsed = Now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d\n", elapsed, ru.ru_maxrss, code);
  return 0;
}

std::uint64_t Number(const char* s) { return std::strtoull(s, nullptr, 10); }

int Usage() {
  std::fprintf(stderr,
               "usage: qcbench serve DATA PAD_PORT NODE_PORT GATEWAY_PORT MAX_REQUESTS MAX_SECONDS\n"
               "       qcbench gen-file PATH SIZE SEED\n"
               "       qcbench gen-tar-single PATH HASH SIZE SEED\n"
               "       qcbench gen-tar-tree PATH HASH TOTAL FILES DIRS SEED\n"
               "       qcbench gen-tree DIR TOTAL FILES DIRS SEED\n"
               "       qcbench gen-car-file PATH SIZE SEED\n"
               "       qcbench gen-car-tree PATH TOTAL FILES DIRS SEED\n"
               "       qcbench run STDIN_TEXT OUT_FILE -- ARGV...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "serve" && argc == 8) {
    return RunServer(argv[2], static_cast<int>(Number(argv[3])), static_cast<int>(Number(argv[4])),
                     static_cast<int>(Number(argv[5])), static_cast<long>(Number(argv[6])),
                     static_cast<unsigned>(Number(argv[7])));
  }
  if (cmd == "gen-file" && argc == 5) return GenFile(argv[2], Number(argv[3]), Number(argv[4]));
  if (cmd == "gen-tar-single" && argc == 6) return GenTarSingle(argv[2], argv[3], Number(argv[4]), Number(argv[5]));
  if (cmd == "gen-tar-tree" && argc == 8) {
    return GenTarTree(argv[2], argv[3], TreeShape{Number(argv[4]), Number(argv[5]), Number(argv[6])}, Number(argv[7]));
  }
  if (cmd == "gen-tree" && argc == 7) {
    return GenTree(argv[2], TreeShape{Number(argv[3]), Number(argv[4]), Number(argv[5])}, Number(argv[6]));
  }
  if (cmd == "gen-car-file" && argc == 5) return GenCarFile(argv[2], Number(argv[3]), Number(argv[4]));
  if (cmd == "gen-car-tree" && argc == 7) {
    return GenCarTree(argv[2], TreeShape{Number(argv[3]), Number(argv[4]), Number(argv[5])}, Number(argv[6]));
  }
  if (cmd == "run" && argc >= 6 && std::strcmp(argv[4], "--") == 0) return Run(argv[2], argv[3], argv + 5);
  return Usage();
}
