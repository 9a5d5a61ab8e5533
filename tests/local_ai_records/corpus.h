// Valid texts of the local-model records, the seeds of the random-input runs.
#pragma once

#include <string>
#include <vector>

namespace qm::local_ai_records_corpus {

// Hands out one shared list of sample texts that the random-input tests pass to their mutator. The
// samples cover the object form and the array form of records, a bare string, commands to the pool
// child and messages from it. Two of the event samples give the event as an array or its type as a
// number, and the last puts log text in front of the JSON, so unusual shapes are among the
// starting points too.
inline const std::vector<std::string>& texts() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::vector<std::string> t = {
      R"({"modelFile":"m.gguf","messages":[{"role":"user","content":"hi"}],"prompt":"","maxTokens":16,"temperature":0.7,"topP":0.9,"seed":1,"stop":["\n"],"jsonSchema":{"type":"object","properties":{"b":{},"a":{}}},"nCtx":2048})",
      R"(["m.gguf",null,"p",null,1,null,null,[],null,null])",
      R"({"modelFile":"m","headFile":"h","record":{"state":"s","questions":[{"instr":"q","options":["a","b"]}]}})",
      R"({"modelFile":"m.gguf","workers":["10.0.0.2:50052"],"includeLocal":true,"nCtx":4096,"tokens":{"10.0.0.2:50052":"ab"}})",
      R"({"runtime":"stt","id":"w","source":"/s","files":[{"from":"a","file":"b","sha256":"00"}],"mode":"reference"})",
      R"(["llama","models/l.gguf","https://example.org/l.gguf"])",
      R"({"url":"u","file":"f","sha256":null,"custom":true,"token":"t"})",
      R"("tts")",
      R"({"op":"load","file":"a.gguf","path":"/m/a.gguf","workers":["10.0.0.2:5000"],"includeLocal":false,"nCtx":null})",
      R"({"op":"generate","id":7,"request":{"modelFile":"a.gguf","temperature":1}})",
      R"({"op":"cancel","id":7})",
      R"({"op":"shutdown"})",
      R"({"type":"ready","loadMs":12,"devices":["this computer: CPU (x) 1.0 GB"]})",
      R"({"type":"failed","message":"model file not found"})",
      R"({"type":"event","id":3,"event":{"type":"done","finish":"stop","promptTokens":1,"completionTokens":2}})",
      R"({"type":"event","id":3,"event":[3,"loading",0,0]})",
      R"(log text {"type":"event","id":3,"event":{"type":0,"text":"hi"}})",
  };
  return t;
}

}  // namespace qm::local_ai_records_corpus
