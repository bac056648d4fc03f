// Answers as an IPFS node gives them, for the fake node of a test.
#ifndef QUILLCAST_TESTS_NODE_ANSWERS_H_
#define QUILLCAST_TESTS_NODE_ANSWERS_H_

#include <string>

#include "fake_http.h"
#include "tar_builder.h"

namespace fake {

// A successful add: one JSON value naming the added file and its hash.
inline std::string AddAnswer(const std::string& hash, const std::string& name = "notes.md") {
  return Response(200, "application/json", R"({"Name":")" + name + R"(","Hash":")" + hash + R"(","Size":"12"})" + "\n");
}

// The tar archive of a get for one file, its entry named by the hash as the
// node names it.
inline std::string FileArchive(const std::string& hash, const std::string& content) {
  return quillcast::testing::TarBuilder().File(hash, content).End().str();
}

// A successful get of one file.
inline std::string GetAnswer(const std::string& hash, const std::string& content) {
  return Response(200, "application/x-tar", FileArchive(hash, content));
}

}  // namespace fake

#endif  // QUILLCAST_TESTS_NODE_ANSWERS_H_
