// A trained LoRA uploaded by the page (a 4-byte header length, the header naming the model and the
// file, then the safetensors file): split and checked tensor by tensor without a crash, whatever
// the bytes.
#include <string_view>

#include "local_media/train/lora.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto body = qm::local_media::train::split_save_body(bytes);
  if (!body) return 0;
  (void)qm::local_media::train::check_save_header(body->header);
  (void)qm::local_media::train::check_lora_file(body->lora);
  return 0;
}
