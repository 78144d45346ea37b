// A file answer reaches its client whole, byte for byte, whether the kernel
// sends it by sendfile or refuses to (the connection then reads pieces of
// the file and sends them), while the client takes it at its own pace and
// the server's socket keeps filling up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "net/http_wire.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

struct TFileCase {
  const char* Name;
  // sendfile answers EINVAL for a socket opened for appending, as it does
  // for files whose file system cannot splice.
  bool RefuseSendfile;
  size_t Size;
  size_t PieceSize;
};

class HttpWireFile : public testing::TestWithParam<TFileCase> {};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return s;
}

TEST_P(HttpWireFile, TheClientGetsEveryByteInOrder) {
  const TFileCase& c = GetParam();
  TTempDir dir;
  const std::string content = Pattern(c.Size);
  TFd file(::open(dir.WriteFile("answer.bin", content).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.Valid());

  TFd listener = TcpListener();
  TFd client = TcpConnect(LocalPort(listener.Get()));
  TFd served = Accept(listener.Get());
  ASSERT_TRUE(client.Valid() && served.Valid());
  ::fcntl(served.Get(), F_SETFL, O_NONBLOCK | (c.RefuseSendfile ? O_APPEND : 0));
  THttpWire wire(std::move(served), nullptr);

  std::string got;
  std::thread reader([&] { got = ReceiveStream(client.Get(), content.size(), 60000); });
  int64_t offset = 0, left = static_cast<int64_t>(content.size());
  std::string piece;
  size_t pieceAt = 0;
  bool failed = false;
  while (!failed && (left > 0 || !piece.empty())) {
    const THttpWire::TStep s = wire.WriteFile(file.Get(), offset, left, piece, pieceAt, c.PieceSize);
    if (s.Io == THttpWire::TIo::WantWrite) {
      pollfd p{wire.Fd(), POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    failed = s.Io != THttpWire::TIo::Done;
    left -= static_cast<int64_t>(s.Bytes);
  }
  wire.EndOutput();
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(left, 0);
  ASSERT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content) << "the bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpWireFile,
                         testing::Values(TFileCase{"BySendfile", false, 5u << 20, 64 * 1024},
                                         TFileCase{"SendfileRefusedPiecesRead", true, 5u << 20, 64 * 1024},
                                         TFileCase{"SendfileRefusedPiecesOddSized", true, 300001, 7777}),
                         [](const testing::TestParamInfo<TFileCase>& i) { return std::string(i.param.Name); });

}  // namespace
