#include "local_ai/engine/facts.h"

#include <gguf.h>

#include <memory>

namespace qm::local_ai {

std::optional<std::string> read_gguf_string(const std::filesystem::path& path, const char* key) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx(gguf_init_from_file(path.c_str(), params), &gguf_free);
  if (!ctx) return std::nullopt;
  const int64_t id = gguf_find_key(ctx.get(), key);
  if (id < 0 || gguf_get_kv_type(ctx.get(), id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(ctx.get(), id));
}

}  // namespace qm::local_ai
