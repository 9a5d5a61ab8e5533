#include "local_mesh/torch_checkpoint.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "ggml.h"

namespace qm::local_mesh {

namespace {

constexpr size_t kMaxPickleBytes = 64u << 20;
constexpr size_t kMaxPickleItems = 1u << 22;  // stack, memo and container entries together
// A tensor's elements: few enough that its bytes, in any storage type, count in 63 bits.
constexpr uint64_t kMaxTensorElements = uint64_t{1} << 59;

// ---- the mapped file ---------------------------------------------------------------------------

uint16_t u16_at(const std::byte* p) { return static_cast<uint16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8); }
uint32_t u32_at(const std::byte* p) { return uint32_t(u16_at(p)) | uint32_t(u16_at(p + 2)) << 16; }
uint64_t u64_at(const std::byte* p) { return uint64_t(u32_at(p)) | uint64_t(u32_at(p + 4)) << 32; }

struct Member {
  uint64_t offset = 0;  // of the local header
  uint64_t size = 0;
  uint32_t crc = 0;
};

Error not_checkpoint(std::string_view why) { return fail("not a PyTorch checkpoint: " + std::string(why)); }

}  // namespace

struct Checkpoint::Mapping {
  const std::byte* data = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (data != nullptr && size > 0) ::munmap(const_cast<std::byte*>(data), size);
  }
};

namespace {

// The archive's members by name, from its central directory (zip64 records understood).
Result<std::map<std::string, Member, std::less<>>> read_directory(const std::byte* data, uint64_t size) {
  if (size < 22) return not_checkpoint("the file is too short");
  // The end record sits in the last 22 + 65535 bytes (its comment may be up to 65535 bytes long).
  uint64_t end = size - 22;
  const uint64_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
  while (u32_at(data + end) != 0x06054b50) {
    if (end == lowest) return not_checkpoint("no zip directory");
    --end;
  }
  uint64_t count = u16_at(data + end + 10);
  uint64_t dir_size = u32_at(data + end + 12);
  uint64_t dir_offset = u32_at(data + end + 16);
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    if (end < 20 || u32_at(data + end - 20) != 0x07064b50) return not_checkpoint("a broken zip64 directory");
    // The zip64 end record (56 bytes at least) must lie wholly inside the file; a file shorter than
    // one record has no room for it at all.
    const uint64_t record = u64_at(data + end - 20 + 8);
    if (size < 56 || record > size - 56 || u32_at(data + record) != 0x06064b50)
      return not_checkpoint("a broken zip64 directory");
    count = u64_at(data + record + 32);
    dir_size = u64_at(data + record + 40);
    dir_offset = u64_at(data + record + 48);
  }
  if (dir_offset > size || dir_size > size - dir_offset) return not_checkpoint("the zip directory lies outside the file");

  std::map<std::string, Member, std::less<>> members;
  uint64_t at = dir_offset;
  const uint64_t dir_end = dir_offset + dir_size;
  for (uint64_t n = 0; n < count; ++n) {
    if (dir_end - at < 46 || u32_at(data + at) != 0x02014b50) return not_checkpoint("a broken zip directory entry");
    const std::byte* h = data + at;
    const uint16_t flags = u16_at(h + 8);
    const uint16_t method = u16_at(h + 10);
    Member m;
    m.crc = u32_at(h + 16);
    uint64_t packed = u32_at(h + 20);
    uint64_t plain = u32_at(h + 24);
    const uint64_t name_len = u16_at(h + 28), extra_len = u16_at(h + 30), comment_len = u16_at(h + 32);
    m.offset = u32_at(h + 42);
    if (dir_end - at - 46 < name_len + extra_len + comment_len) return not_checkpoint("a broken zip directory entry");
    std::string name(reinterpret_cast<const char*>(h + 46), name_len);
    // Zip64 sizes and offset, in this order, for the fields that overflowed.
    const std::byte* extra = h + 46 + name_len;
    for (uint64_t e = 0; e + 4 <= extra_len;) {
      const uint16_t id = u16_at(extra + e), len = u16_at(extra + e + 2);
      if (e + 4 + len > extra_len) return not_checkpoint("a broken zip directory entry");
      if (id == 0x0001) {
        const std::byte* f = extra + e + 4;
        uint64_t left = len;
        auto take = [&](uint64_t& field) -> bool {
          if (left < 8) return false;
          field = u64_at(f);
          f += 8;
          left -= 8;
          return true;
        };
        if ((plain == 0xFFFFFFFF && !take(plain)) || (packed == 0xFFFFFFFF && !take(packed)) ||
            (m.offset == 0xFFFFFFFF && !take(m.offset)))
          return not_checkpoint("a broken zip64 field");
      }
      e += 4 + len;
    }
    if (flags & 0x0001) return not_checkpoint("an encrypted member");
    if (method != 0 || packed != plain) return not_checkpoint("a compressed member (" + name + ")");
    m.size = plain;
    // The member's data follows its local header, whose name and extra lengths may differ.
    if (m.offset > size || size - m.offset < 30 || u32_at(data + m.offset) != 0x04034b50)
      return not_checkpoint("a broken zip member (" + name + ")");
    const uint64_t start = m.offset + 30 + u16_at(data + m.offset + 26) + u16_at(data + m.offset + 28);
    if (start > size || m.size > size - start) return not_checkpoint("a zip member runs past the end (" + name + ")");
    m.offset = start;
    members.insert_or_assign(std::move(name), m);
    at += 46 + name_len + extra_len + comment_len;
  }
  return members;
}

Result<std::span<const std::byte>> member_bytes(const std::byte* data, const Member& m, std::string_view name) {
  std::span<const std::byte> bytes(data + m.offset, m.size);
  // Torch can be told not to compute checksums; it then records 0.
  if (m.crc == 0) return bytes;
  // zlib's crc32 takes at most 4 GiB at a time.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (size_t at = 0; at < bytes.size();) {
    const size_t step = std::min<size_t>(bytes.size() - at, 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(step));
    at += step;
  }
  if (static_cast<uint32_t>(crc) != m.crc) return fail("the checkpoint is damaged (" + std::string(name) + ")");
  return bytes;
}

// ---- the pickle ----------------------------------------------------------------------------------

// Objects refer to each other by plain pointers into the unpickler's arena, which owns them all and
// frees them one by one: a pickle may nest containers a million deep or put a list inside itself,
// and neither may cost a recursion per level or an object never freed.
struct Object;
using Ref = Object*;

struct Global {
  std::string module, name;
};
struct Storage {
  StorageType type;
  std::string key;
  int64_t numel;
};
struct Tensor {
  Ref storage;
  int64_t offset;
  std::vector<int64_t> shape, stride;
};
struct Mark {};
struct None {};
using Items = std::vector<Ref>;
struct Tuple {
  Items items;
};
struct List {
  Items items;
};
struct Dict {
  std::vector<std::pair<Ref, Ref>> items;
};

struct Object {
  std::variant<None, Mark, bool, int64_t, double, std::string, Tuple, List, Dict, Global, Storage, Tensor> v;
};

std::optional<StorageType> storage_type(std::string_view name) {
  if (name == "FloatStorage") return StorageType::f32;
  if (name == "HalfStorage") return StorageType::f16;
  if (name == "BFloat16Storage") return StorageType::bf16;
  if (name == "DoubleStorage") return StorageType::f64;
  if (name == "LongStorage") return StorageType::i64;
  if (name == "IntStorage") return StorageType::i32;
  return std::nullopt;
}

// The only names a state dictionary needs; everything else is refused at the opcode that names it.
bool allowed_global(std::string_view module, std::string_view name) {
  if (module == "collections" && name == "OrderedDict") return true;
  if (module == "torch._utils" && (name == "_rebuild_tensor_v2" || name == "_rebuild_parameter")) return true;
  if (module == "torch" && storage_type(name)) return true;
  return false;
}

class Unpickler {
 public:
  explicit Unpickler(std::span<const std::byte> bytes) : p_(bytes) {}

  Result<Ref> run() {
    for (;;) {
      QM_TRY(uint8_t op, byte());
      switch (op) {
        case 0x80: {  // PROTO
          QM_TRY(uint8_t version, byte());
          if (version > 5) return bad("an unknown pickle protocol");
          break;
        }
        case 0x95: {  // FRAME: a length hint only
          QM_TRY_VOID(skip(8));
          break;
        }
        case '.': {  // STOP
          if (stack_.size() != 1 || !marks_.empty()) return bad("a broken pickle");
          return stack_.back();
        }
        case '(':
          marks_.push_back(stack_.size());
          break;
        case '}':
          QM_TRY_VOID(push(make(Dict{})));
          break;
        case ']':
          QM_TRY_VOID(push(make(List{})));
          break;
        case ')':
          QM_TRY_VOID(push(make(Tuple{})));
          break;
        case 't': {
          QM_TRY(Items items, pop_mark());
          QM_TRY_VOID(push(make(Tuple{std::move(items)})));
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {  // TUPLE1..3
          const size_t n = op - 0x84u;
          if (stack_.size() < n + base()) return bad("a broken pickle");
          Items items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
          stack_.resize(stack_.size() - n);
          QM_TRY_VOID(push(make(Tuple{std::move(items)})));
          break;
        }
        case 'q': {
          QM_TRY(uint8_t i, byte());
          QM_TRY_VOID(memo_put(i));
          break;
        }
        case 'r': {
          QM_TRY(uint32_t i, u32());
          QM_TRY_VOID(memo_put(i));
          break;
        }
        case 0x94:  // MEMOIZE
          QM_TRY_VOID(memo_put(memo_.size()));
          break;
        case 'h': {
          QM_TRY(uint8_t i, byte());
          QM_TRY_VOID(memo_get(i));
          break;
        }
        case 'j': {
          QM_TRY(uint32_t i, u32());
          QM_TRY_VOID(memo_get(i));
          break;
        }
        case 'J': {
          QM_TRY(uint32_t v, u32());
          QM_TRY_VOID(push(make(int64_t{static_cast<int32_t>(v)})));
          break;
        }
        case 'K': {
          QM_TRY(uint8_t v, byte());
          QM_TRY_VOID(push(make(int64_t{v})));
          break;
        }
        case 'M': {
          QM_TRY(uint8_t lo, byte());
          QM_TRY(uint8_t hi, byte());
          QM_TRY_VOID(push(make(int64_t{lo | hi << 8})));
          break;
        }
        case 0x8a: {  // LONG1: little-endian two's complement of n bytes
          QM_TRY(uint8_t n, byte());
          if (n > 8) return bad("a number too large");
          QM_TRY(auto b, take(n));
          uint64_t v = 0;
          for (size_t i = 0; i < n; ++i) v |= uint64_t(b[i]) << (8 * i);
          if (n > 0 && n < 8 && (uint8_t(b[n - 1]) & 0x80)) v |= ~uint64_t{0} << (8 * n);
          QM_TRY_VOID(push(make(static_cast<int64_t>(v))));
          break;
        }
        case 'G': {  // BINFLOAT, big-endian
          QM_TRY(auto b, take(8));
          uint64_t bits = 0;
          for (size_t i = 0; i < 8; ++i) bits = bits << 8 | uint8_t(b[i]);
          double d;
          std::memcpy(&d, &bits, 8);
          QM_TRY_VOID(push(make(d)));
          break;
        }
        case 'N':
          QM_TRY_VOID(push(make(None{})));
          break;
        case 0x88:
          QM_TRY_VOID(push(make(true)));
          break;
        case 0x89:
          QM_TRY_VOID(push(make(false)));
          break;
        case 'X': {
          QM_TRY(uint32_t n, u32());
          QM_TRY_VOID(push_text(n));
          break;
        }
        case 0x8c: {
          QM_TRY(uint8_t n, byte());
          QM_TRY_VOID(push_text(n));
          break;
        }
        case 0x8d: {
          QM_TRY(uint64_t n, u64());
          QM_TRY_VOID(push_text(n));
          break;
        }
        case 'c': {  // GLOBAL "module\nname\n"
          QM_TRY(std::string module, line());
          QM_TRY(std::string name, line());
          QM_TRY_VOID(push_global(std::move(module), std::move(name)));
          break;
        }
        case 0x93: {  // STACK_GLOBAL
          QM_TRY(Ref name, pop());
          QM_TRY(Ref module, pop());
          auto* n = std::get_if<std::string>(&name->v);
          auto* m = std::get_if<std::string>(&module->v);
          if (n == nullptr || m == nullptr) return bad("a broken pickle");
          QM_TRY_VOID(push_global(*m, *n));
          break;
        }
        case 'Q': {  // BINPERSID: a storage of the archive
          QM_TRY(Ref pid, pop());
          QM_TRY(Ref storage, persistent(*pid));
          QM_TRY_VOID(push(std::move(storage)));
          break;
        }
        case 'R': {  // REDUCE
          QM_TRY(Ref args, pop());
          QM_TRY(Ref callable, pop());
          QM_TRY(Ref made, reduce(*callable, *args));
          QM_TRY_VOID(push(std::move(made)));
          break;
        }
        case 'b': {  // BUILD: a dictionary's attributes (torch's "_metadata") carry nothing we use
          QM_TRY(Ref state, pop());
          (void)state;
          if (stack_.size() <= base() || !std::holds_alternative<Dict>(stack_.back()->v))
            return bad("an object that is not a dictionary or a tensor");
          break;
        }
        case 's': {
          QM_TRY(Ref value, pop());
          QM_TRY(Ref key, pop());
          QM_TRY(Dict * dict, top_dict());
          QM_TRY_VOID(count(1));
          dict->items.emplace_back(std::move(key), std::move(value));
          break;
        }
        case 'u': {
          QM_TRY(Items items, pop_mark());
          if (items.size() % 2 != 0) return bad("a broken pickle");
          QM_TRY(Dict * dict, top_dict());
          for (size_t i = 0; i < items.size(); i += 2) dict->items.emplace_back(items[i], items[i + 1]);
          break;
        }
        case 'a': {
          QM_TRY(Ref value, pop());
          QM_TRY(List * list, top_list());
          QM_TRY_VOID(count(1));
          list->items.push_back(std::move(value));
          break;
        }
        case 'e': {
          QM_TRY(Items items, pop_mark());
          QM_TRY(List * list, top_list());
          list->items.insert(list->items.end(), items.begin(), items.end());
          break;
        }
        default:
          return bad("an unsupported pickle operation");
      }
    }
  }

 private:
  static Error bad(std::string_view why) { return fail("not a PyTorch checkpoint: " + std::string(why)); }

  size_t base() const { return marks_.empty() ? 0 : marks_.back(); }

  template <typename T>
  Ref make(T value) {
    arena_.push_back(std::make_unique<Object>());
    arena_.back()->v = std::move(value);
    return arena_.back().get();
  }

  Status count(size_t n) {
    items_ += n;
    if (items_ > kMaxPickleItems) return bad("too many objects");
    return {};
  }
  Status push(Ref r) {
    QM_TRY_VOID(count(1));
    stack_.push_back(std::move(r));
    return {};
  }
  Result<Ref> pop() {
    if (stack_.size() <= base()) return bad("a broken pickle");
    Ref r = stack_.back();
    stack_.pop_back();
    return r;
  }
  Result<Items> pop_mark() {
    if (marks_.empty()) return bad("a broken pickle");
    const size_t at = marks_.back();
    marks_.pop_back();
    Items items(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
    stack_.resize(at);
    return items;
  }
  Result<Dict*> top_dict() {
    if (stack_.size() <= base()) return bad("a broken pickle");
    auto* d = std::get_if<Dict>(&stack_.back()->v);
    if (d == nullptr) return bad("an object that is not a dictionary");
    return d;
  }
  Result<List*> top_list() {
    if (stack_.size() <= base()) return bad("a broken pickle");
    auto* l = std::get_if<List>(&stack_.back()->v);
    if (l == nullptr) return bad("an object that is not a list");
    return l;
  }
  Status memo_put(size_t i) {
    if (stack_.size() <= base()) return bad("a broken pickle");
    if (i > kMaxPickleItems) return bad("too many objects");
    if (i >= memo_.size()) {
      QM_TRY_VOID(count(i + 1 - memo_.size()));
      memo_.resize(i + 1);
    }
    memo_[i] = stack_.back();
    return {};
  }
  Status memo_get(size_t i) {
    if (i >= memo_.size() || !memo_[i]) return bad("a broken pickle");
    return push(memo_[i]);
  }
  Status push_global(std::string module, std::string name) {
    if (!allowed_global(module, name)) return bad("it names " + module + "." + name);
    return push(make(Global{std::move(module), std::move(name)}));
  }
  Status push_text(uint64_t n) {
    QM_TRY(auto b, take(n));
    return push(make(std::string(reinterpret_cast<const char*>(b.data()), b.size())));
  }

  // ('storage', torch.<Type>Storage, key, location, numel)
  Result<Ref> persistent(const Object& pid) {
    const auto* t = std::get_if<Tuple>(&pid.v);
    if (t == nullptr || t->items.size() != 5) return bad("an unknown persistent object");
    const auto* tag = std::get_if<std::string>(&t->items[0]->v);
    const auto* type = std::get_if<Global>(&t->items[1]->v);
    const auto* key = std::get_if<std::string>(&t->items[2]->v);
    const auto* numel = std::get_if<int64_t>(&t->items[4]->v);
    if (tag == nullptr || *tag != "storage" || type == nullptr || type->module != "torch" || key == nullptr ||
        numel == nullptr || *numel < 0)
      return bad("an unknown persistent object");
    auto st = storage_type(type->name);
    if (!st) return bad("an unknown storage type");
    return make(Storage{*st, *key, *numel});
  }

  static Result<std::vector<int64_t>> ints(const Object& o) {
    const auto* t = std::get_if<Tuple>(&o.v);
    if (t == nullptr || t->items.size() > 8) return bad("a broken tensor");
    std::vector<int64_t> out;
    for (const auto& item : t->items) {
      const auto* v = std::get_if<int64_t>(&item->v);
      if (v == nullptr || *v < 0) return bad("a broken tensor");
      out.push_back(*v);
    }
    return out;
  }

  Result<Ref> reduce(const Object& callable, const Object& args) {
    const auto* g = std::get_if<Global>(&callable.v);
    const auto* a = std::get_if<Tuple>(&args.v);
    if (g == nullptr || a == nullptr) return bad("a call of something that is not allowed");
    if (g->module == "collections") {
      if (!a->items.empty()) return bad("a broken dictionary");
      return make(Dict{});
    }
    if (g->name == "_rebuild_parameter") {
      if (a->items.empty() || !std::holds_alternative<Tensor>(a->items[0]->v)) return bad("a broken parameter");
      return a->items[0];
    }
    if (g->name == "_rebuild_tensor_v2") {
      if (a->items.size() < 4 || !std::holds_alternative<Storage>(a->items[0]->v)) return bad("a broken tensor");
      const auto* offset = std::get_if<int64_t>(&a->items[1]->v);
      if (offset == nullptr || *offset < 0) return bad("a broken tensor");
      QM_TRY(auto shape, ints(*a->items[2]));
      QM_TRY(auto stride, ints(*a->items[3]));
      if (shape.size() != stride.size()) return bad("a broken tensor");
      return make(Tensor{a->items[0], *offset, std::move(shape), std::move(stride)});
    }
    return bad("a call of " + g->module + "." + g->name);
  }

  Result<std::span<const std::byte>> take(uint64_t n) {
    if (n > p_.size() - at_) return bad("the pickle ends too early");
    auto s = p_.subspan(at_, n);
    at_ += n;
    return s;
  }
  Status skip(uint64_t n) {
    QM_TRY(auto skipped, take(n));
    (void)skipped;
    return {};
  }
  Result<uint8_t> byte() {
    QM_TRY(auto b, take(1));
    return static_cast<uint8_t>(b[0]);
  }
  Result<uint32_t> u32() {
    QM_TRY(auto b, take(4));
    return u32_at(b.data());
  }
  Result<uint64_t> u64() {
    QM_TRY(auto b, take(8));
    return u64_at(b.data());
  }
  Result<std::string> line() {
    std::string out;
    for (;;) {
      QM_TRY(uint8_t c, byte());
      if (c == '\n') return out;
      if (out.size() > 256) return bad("a broken name");
      out.push_back(static_cast<char>(c));
    }
  }

  std::span<const std::byte> p_;
  size_t at_ = 0;
  Items stack_;
  std::vector<size_t> marks_;
  Items memo_;
  size_t items_ = 0;
  std::vector<std::unique_ptr<Object>> arena_;
};

size_t type_size(StorageType t) {
  switch (t) {
    case StorageType::f16:
    case StorageType::bf16:
      return 2;
    case StorageType::f32:
    case StorageType::i32:
      return 4;
    case StorageType::f64:
    case StorageType::i64:
      return 8;
  }
  return 4;
}

}  // namespace

int64_t CheckpointTensor::elements() const {
  // A zero anywhere empties the tensor, whatever the other dimensions (which need not multiply
  // within 64 bits then).
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

int64_t CheckpointTensor::stored_elements() const { return static_cast<int64_t>(storage.size() / type_size(type)); }

Result<Checkpoint> Checkpoint::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("read " + path.string() + ": " + std::strerror(e));
  }
  auto mapping = std::make_shared<Mapping>();
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      ::close(fd);
      return fail("read " + path.string() + ": " + std::strerror(e));
    }
    mapping->data = static_cast<const std::byte*>(p);
    mapping->size = static_cast<size_t>(st.st_size);
  }
  ::close(fd);

  QM_TRY(auto members, read_directory(mapping->data, mapping->size));
  // The pickle sits at "<archive>/data.pkl"; the storages beside it under "<archive>/data/".
  std::optional<std::string> prefix;
  for (const auto& [name, m] : members) {
    const auto slash = name.find('/');
    if (slash != std::string::npos && name.substr(slash) == "/data.pkl") {
      if (prefix) return not_checkpoint("more than one pickle");
      prefix = name.substr(0, slash + 1);
    }
  }
  if (!prefix) return not_checkpoint("no data.pkl");
  if (auto order = members.find(*prefix + "byteorder"); order != members.end()) {
    QM_TRY(auto bytes, member_bytes(mapping->data, order->second, order->first));
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != "little")
      return not_checkpoint("big-endian storages");
  }
  const auto& pickle_member = members.find(*prefix + "data.pkl")->second;
  if (pickle_member.size > kMaxPickleBytes) return not_checkpoint("the pickle is too large");
  QM_TRY(auto pickle, member_bytes(mapping->data, pickle_member, "data.pkl"));
  // The unpickler owns every object the pickle made; it lives while they are read.
  Unpickler unpickler(pickle);
  QM_TRY(Ref root, unpickler.run());
  const auto* dict = std::get_if<Dict>(&root->v);
  if (dict == nullptr) return not_checkpoint("the pickle is not a dictionary");

  Checkpoint out;
  out.mapping_ = mapping;
  std::map<std::string, std::span<const std::byte>, std::less<>> checked;
  for (const auto& [key, value] : dict->items) {
    const auto* name = std::get_if<std::string>(&key->v);
    const auto* tensor = std::get_if<Tensor>(&value->v);
    if (name == nullptr || tensor == nullptr) continue;
    const auto& storage = std::get<Storage>(tensor->storage->v);
    const std::string entry = *prefix + "data/" + storage.key;
    auto member = members.find(entry);
    if (member == members.end()) return fail("the checkpoint has no storage for " + *name);
    auto bytes_it = checked.find(entry);
    if (bytes_it == checked.end()) {
      QM_TRY(auto bytes, member_bytes(mapping->data, member->second, entry));
      bytes_it = checked.emplace(entry, bytes).first;
    }
    CheckpointTensor t;
    t.name = *name;
    t.type = storage.type;
    t.shape = tensor->shape;
    t.stride = tensor->stride;
    t.offset = tensor->offset;
    const uint64_t elem = type_size(storage.type);
    if (static_cast<uint64_t>(storage.numel) > bytes_it->second.size() / elem)
      return fail("the checkpoint's storage for " + *name + " is too short");
    t.storage = bytes_it->second.first(static_cast<size_t>(storage.numel) * elem);
    // An empty tensor reaches nothing; any other must have a countable number of elements, and the
    // last element its strides reach must lie inside the storage. Each step is checked against the
    // storage's count before it is added, so no sum or product can wrap past it.
    const bool empty = std::find(t.shape.begin(), t.shape.end(), 0) != t.shape.end();
    if (!empty) {
      const uint64_t numel = static_cast<uint64_t>(storage.numel);
      uint64_t count = 1;
      for (const int64_t d : t.shape) {
        if (static_cast<uint64_t>(d) > kMaxTensorElements / count)
          return fail("the checkpoint's tensor " + *name + " is too large");
        count *= static_cast<uint64_t>(d);
      }
      uint64_t last = static_cast<uint64_t>(t.offset);
      bool inside = last < numel;
      for (size_t d = 0; d < t.shape.size() && inside; ++d) {
        const uint64_t span = static_cast<uint64_t>(t.shape[d] - 1), stride = static_cast<uint64_t>(t.stride[d]);
        inside = span == 0 || stride == 0 || (span <= (numel - 1 - last) / stride);
        if (inside) last += span * stride;
      }
      if (!inside) return fail("the checkpoint's tensor " + *name + " runs past its storage");
    }
    out.tensors_.push_back(std::move(t));
  }
  return out;
}

Status checkpoint_tensor_to_f32(const CheckpointTensor& t, std::span<float> out) {
  const int64_t n = t.elements();
  if (static_cast<int64_t>(out.size()) != n) return fail("wrong output size for " + t.name);
  const std::byte* base = t.storage.data();
  auto value = [&](uint64_t i) -> float {
    switch (t.type) {
      case StorageType::f32: {
        float f;
        std::memcpy(&f, base + i * 4, 4);
        return f;
      }
      case StorageType::f16: {
        ggml_fp16_t h;
        std::memcpy(&h, base + i * 2, 2);
        return ggml_fp16_to_fp32(h);
      }
      case StorageType::bf16: {
        uint16_t h;
        std::memcpy(&h, base + i * 2, 2);
        const uint32_t bits = uint32_t(h) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      }
      case StorageType::f64: {
        double d;
        std::memcpy(&d, base + i * 8, 8);
        return static_cast<float>(d);
      }
      case StorageType::i64: {
        int64_t v;
        std::memcpy(&v, base + i * 8, 8);
        return static_cast<float>(v);
      }
      case StorageType::i32: {
        int32_t v;
        std::memcpy(&v, base + i * 4, 4);
        return static_cast<float>(v);
      }
    }
    return 0.0f;
  };
  // The common case: the tensor is its storage's elements in order.
  const size_t dims = t.shape.size();
  bool contiguous = true;
  for (size_t d = dims, step = 1; d-- > 0;) {
    if (t.shape[d] != 1 && t.stride[d] != static_cast<int64_t>(step)) contiguous = false;
    step *= static_cast<size_t>(t.shape[d]);
  }
  if (contiguous && t.type == StorageType::f32) {
    std::memcpy(out.data(), base + static_cast<size_t>(t.offset) * 4, static_cast<size_t>(n) * 4);
    return {};
  }
  if (contiguous && t.type == StorageType::f16) {
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(base + static_cast<size_t>(t.offset) * 2), out.data(), n);
    return {};
  }
  // Otherwise a row-major walk over the shape, following the strides.
  std::vector<int64_t> index(dims, 0);
  for (int64_t k = 0; k < n; ++k) {
    uint64_t at = static_cast<uint64_t>(t.offset);
    for (size_t d = 0; d < dims; ++d) at += static_cast<uint64_t>(index[d] * t.stride[d]);
    out[static_cast<size_t>(k)] = value(at);
    for (size_t d = dims; d-- > 0;) {
      if (++index[d] < t.shape[d]) break;
      index[d] = 0;
    }
  }
  return {};
}

}  // namespace qm::local_mesh
