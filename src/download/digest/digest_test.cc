#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "download/digest/dispatch.h"
#include "download/digest/evp_handles.h"
#include "download/digest/four_stream.h"
#include "download/digests.h"

namespace quillsum::download {
namespace {

using digest::digestPath;

// Every path runs every test; a path this machine cannot take is skipped,
// and the OpenSSL path shows that the test itself is right.
class onPath : public testing::TestWithParam<digestPath> {
 protected:
  void SetUp() override {
    if (!digest::offers(GetParam())) GTEST_SKIP() << "not on this CPU";
  }

  // The four digests of bytes fed in the given piece sizes (the rest in one
  // piece at the end).
  hashes digestPieces(std::string_view bytes,
                      const std::vector<std::size_t>& pieces = {}) {
    auto d = fourDigests::make(GetParam());
    EXPECT_TRUE(d.has_value());
    if (!d) return {};
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      const std::size_t take = std::min(n, bytes.size() - at);
      EXPECT_TRUE(d->write(std::span(bytes.data() + at, take)).has_value());
      at += take;
    }
    // An empty piece with no buffer behind it, as an empty body gives.
    EXPECT_TRUE(d->write(std::span<const char>()).has_value());
    EXPECT_TRUE(
        d->write(std::span(bytes.data() + at, bytes.size() - at)).has_value());
    auto h = d->finish(static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(h.has_value());
    return h ? *h : hashes{};
  }
};

std::string paramName(const testing::TestParamInfo<digestPath>& info) {
  switch (info.param) {
    case digestPath::automatic:
      return "automatic";
    case digestPath::openssl:
      return "openssl";
    case digestPath::shaniKernel:
      return "shaniKernel";
    case digestPath::avx512Kernel:
      return "avx512Kernel";
    case digestPath::splitTwo:
      return "splitTwo";
    case digestPath::splitThree:
      return "splitThree";
    case digestPath::splitFour:
      return "splitFour";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(
    paths, onPath,
    testing::Values(digestPath::automatic, digestPath::openssl,
                    digestPath::shaniKernel, digestPath::avx512Kernel,
                    digestPath::splitTwo, digestPath::splitThree,
                    digestPath::splitFour),
    paramName);

std::string hexOf(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr), 1);
  return hexText(std::span(out, len));
}

// OpenSSL's answer for the whole input at once.
hashes reference(std::string_view bytes) {
  return hashes{.MD5 = hexOf(digestAlgorithm(digestKind::md5), bytes),
                .SHA1 = hexOf(digestAlgorithm(digestKind::sha1), bytes),
                .SHA256 = hexOf(digestAlgorithm(digestKind::sha256), bytes),
                .SHA512 = hexOf(digestAlgorithm(digestKind::sha512), bytes),
                .Size = static_cast<std::int64_t>(bytes.size())};
}

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_P(onPath, knownAnswers) {
  // The MD5 column of the RFC 1321 rows is the RFC's test suite; the FIPS
  // 180 and CAVP short-message rows carry those documents' answers for
  // their algorithm. The remaining cells were computed once with OpenSSL,
  // so that every row checks all four digests.
  struct testCase {
    std::string_view name, input, md5, sha1, sha256, sha512;
  };
  const testCase cases[] = {
      {"RFC 1321: empty", "", "d41d8cd98f00b204e9800998ecf8427e",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"RFC 1321: a", "a", "0cc175b9c0f1b6a831c399e269772661",
       "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8",
       "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
       "1f40fc92da241694750979ee6cf582f2d5d7d28e18335de05abc54d0560e0f53"
       "02860c652bf08d560252aa5e74210546f369fbbbce8c12cfc7957b2652fe9a75"},
      {"RFC 1321: abc", "abc", "900150983cd24fb0d6963f7d28e17f72",
       "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"RFC 1321: message digest", "message digest",
       "f96b697d7cb7938d525a2f31aaf161d0",
       "c12252ceda8be8994d5fa0290a47231c1d16aae3",
       "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650",
       "107dbf389d9e9f71a3a95f6c055b9251bc5268c2be16d6c13492ea45b0199f33"
       "09e16455ab1e96118e8a905d5597b72038ddb372a89826046de66687bb420e7c"},
      {"RFC 1321: alphabet", "abcdefghijklmnopqrstuvwxyz",
       "c3fcd3d76192e4007dfb496cca67e13b",
       "32d10c7b8cf96570ca04ce37f2a19d84240d3a89",
       "71c480df93d6ae2f1efad1447c66c9525e316218cf51fc8d9ed832f2daf18b73",
       "4dbff86cc2ca1bae1e16468a05cb9881c97f1753bce3619034898faa1aabe429"
       "955a1bf8ec483d7421fe3c1646613a59ed5441fb0f321389f77f48a879c7b1f1"},
      {"RFC 1321: letters and digits",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f",
       "761c457bf73b14d27e9e9265c46f4b4dda11f940",
       "db4bfcbd4da0cd85a60c3c37d3fbd8805c77f15fc6b1fdfe614ee0a7c8fdb4c0",
       "1e07be23c26a86ea37ea810c8ec7809352515a970e9253c26f536cfc7a9996c4"
       "5c8370583e0a78fa4a90041d71a4ceab7423f19c71b9d5a3e01249f0bebd5894"},
      {"RFC 1321: eight times 1234567890",
       "1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a",
       "50abf5706a150990a08b2c5ea40fa0e585554732",
       "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e",
       "72ec1ef1124a45b047e8b7c75a932195135bb61de24ec0d1914042246e0aec3a"
       "2354e093d76f3048b456764346900cb130d2a4fd5dd16abb5e30bcb850dee843"},
      {"FIPS 180: 448 bits",
       "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"FIPS 180: 896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "03dd8807a93175fb062dfb55dc7d359c",
       "a49b2446a02c645bf419f995b67091253a04a259",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {"CAVP short: 8 bits 0x36", "\x36", "1679091c5a880faf6fb5e6087eb1b2dc",
       "c1dfd96eea8cc2b62785275bca38ac261256e278",
       "e7f6c011776e8db7cd330b54174fd76f7d0216b612387a5ffcfb81e6f0919683",
       "3c9ad55147a7144f6067327c3b82ea70e7c5426add9ceea4d07dc2902239bf9e"
       "049b88625eb65d014a7718f79354608cab0921782c643f0208983fffa3582e40"},
      {"CAVP short: 8 bits 0xd3", "\xd3", "7a3f40989a178e0836e1b2ffe7e2f0fc",
       "b34db2b72d63f33dbef80fb30e094cc0a91d6322",
       "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1",
       "fff202f312fd00eda106601b2e7abeafe3edf1395753c76a088ddd7de34092db"
       "ff7bf054053f837abe555bc7bff7f680cd1ed22bf83b476b6c1812b61fa602a6"},
      {"CAVP short: 8 bits 0x21", "\x21", "9033e0e305f247c0c3c80d0c7848c8b3",
       "0ab8318acaf6e678dd02e2b5c343ed41111b393d",
       "bb7208bc9b5d7c04f1236a82a0093a5e33f40423d5ba8d4266f7092c3ba43b62",
       "3831a6a6155e509dee59a7f451eb35324d8f8f2df6e3708894740f98fdee2388"
       "9f4de5adb0c5010dfb555cda77c8ab5dc902094c52de3278f35a75ebc25f093a"},
      {"CAVP short: 16 bits 0x5fd4", "\x5f\xd4",
       "982d10e8874ad4f567189a868d3fb647",
       "c87943b5e2a572ddd7a30b1e493f3546c1483cc1",
       "7c4fbf484498d21b487b9d61de8914b2eadaf2698712936d47c3ada2558f6788",
       "1cac6662602fcc5f6c69f48aa17a92475031363da5c7b78e2ca3b9d21f27d672"
       "6c2cc76ca5518ada2c2fa72ecaf8343f0ce1c1e82f6996ad6e8bbc5c84c27fb3"},
      {"CAVP short: 128 bits",
       "\x9a\x7d\xfd\xf1\xec\xea\xd0\x6e\xd6\x46\xaa\x55\xfe\x75\x71\x46",
       "3614dc275ee52d7eee2de5b60347bad1",
       "82abff6605dbe1c17def12a394fa22a82b544a35",
       "803eb30a976d7846cecb0a661d8d807b102b104de5b146ab8433371e4394315f",
       "b21d926f07add3e0c2c8c0c126d06dce5f46fae6198ef17308b4de437de381f7"
       "5798d0b5295d80ceaf5a0961da3aa39d323e1b67b0320fdeaf2751168d9ebbc9"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{},
          std::vector<std::size_t>{1, 2, 3, 5, 8}}) {
      const hashes got = digestPieces(tc.input, pieces);
      EXPECT_EQ(got.MD5, tc.md5);
      EXPECT_EQ(got.SHA1, tc.sha1);
      EXPECT_EQ(got.SHA256, tc.sha256);
      EXPECT_EQ(got.SHA512, tc.sha512);
    }
  }
}

TEST_P(onPath, millionA) {
  const std::string input(1000000, 'a');
  const hashes got = digestPieces(input, std::vector<std::size_t>(999, 1000));
  EXPECT_EQ(got.MD5, "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(got.SHA1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(got.SHA256,
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(got.SHA512,
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
            "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

// Lengths around every block and padding edge of both block sizes, in CAVP
// long-message style sizes and beyond, split into random pieces at random
// alignments of the input pointer.
TEST_P(onPath, matchesOpenSSLOverLengthsPiecesAndAlignments) {
  std::mt19937_64 rng(17);
  std::vector<std::size_t> lengths = {0,   1,    55,    56,    63,   64,  111,
                                      112, 127,  128,   129,   191,  192, 255,
                                      256, 1000, 16383, 16384, 65537};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 3000);
  lengths.push_back((std::size_t{3} << 20) + 77);
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string data = randomBytes(rng, n);
    const hashes want = reference(data);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      // A copy at an odd offset, so that the kernel's loads are unaligned.
      const std::size_t offset = rng() % 64;
      const std::string shifted = std::string(offset, 'x') + data;
      const std::string_view view(shifted.data() + offset, n);
      std::vector<std::size_t> pieces;
      const std::size_t most = round == 0 ? 1 : round == 1 ? 130 : 70000;
      for (std::size_t at = 0; at < n;) {
        const std::size_t p = rng() % (most + 1);
        pieces.push_back(p);
        at += p;
      }
      EXPECT_EQ(digestPieces(view, pieces), want);
    }
  }
}

// Workers make their first digests at the same moment; the choice and its
// self-check happen once, and every worker gets the same right answer. The
// first test of the binary to take the automatic path.
TEST(digestDispatch, firstUseFromManyThreadsAgrees) {
  const std::string input(100000, 'q');
  const hashes want = reference(input);
  std::vector<hashes> got(8);
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < got.size(); ++i) {
      workers.emplace_back([&, i] {
        auto d = fourDigests::make();
        ASSERT_TRUE(d.has_value());
        ASSERT_TRUE(d->write(input).has_value());
        got[i] = *d->finish(static_cast<std::int64_t>(input.size()));
      });
    }
  }
  for (const hashes& h : got) EXPECT_EQ(h, want);
}

// The SHA-NI variant alone is slower than OpenSSL here and is never chosen.
TEST(digestDispatch, takesTheAVX512VariantWhereTheCPURunsIt) {
  const digest::fourKernel* chosen = digest::kernelFor(digestPath::automatic);
  if (digest::offers(digestPath::avx512Kernel)) {
    EXPECT_EQ(chosen, digest::avx512Kernel());
  } else {
    EXPECT_EQ(chosen, nullptr);
  }
  EXPECT_EQ(digest::kernelFor(digestPath::openssl), nullptr);
}

void brokenBlocks(digest::fourState& s, const unsigned char*, std::size_t) {
  s.sha256[7] ^= 1;
}

void brokenStrides(digest::fourState& s, const unsigned char*,
                   std::size_t count) {
  if (count > 0) s.md5[0] ^= 1;
}

TEST(digestDispatch, selfCheckRefusesAWrongKernel) {
  for (const digestPath p :
       {digestPath::shaniKernel, digestPath::avx512Kernel}) {
    if (!digest::offers(p)) continue;
    const digest::fourKernel& good = *digest::kernelFor(p);
    SCOPED_TRACE(good.name);
    EXPECT_TRUE(digest::passesSelfCheck(good));
    digest::fourKernel tail = good;
    tail.sha256 = brokenBlocks;
    EXPECT_FALSE(digest::passesSelfCheck(tail));
    // Wrong only on whole strides: the known answers are too short to
    // notice, the random buffer does.
    digest::fourKernel fused = good;
    fused.strides = brokenStrides;
    EXPECT_FALSE(digest::passesSelfCheck(fused));
  }
}

TEST(digestDispatch, unavailablePathIsRefused) {
  for (const digestPath p :
       {digestPath::shaniKernel, digestPath::avx512Kernel}) {
    if (digest::offers(p)) continue;
    auto d = fourDigests::make(p);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), "初始化摘要失败");
  }
}

// Over 4 GiB in one stream, so the byte and bit counters pass 2^32 bytes
// and 2^35 bits, and the split paths' block counters pass 2^16. Each path
// takes the same pieces on its own thread while OpenSSL streams them on
// another; about 20 s in a Release build. Under a sanitizer only the split
// paths run: their digests are OpenSSL's own code, so the cost is the
// hand-over, which is what a sanitizer should see; the kernels' rounds,
// instrumented, would take many minutes.
TEST(digestDispatch, streamOverFourGiB) {
  constexpr std::uint64_t total = (std::uint64_t{4} << 30) + 12345;
  std::mt19937_64 rng(4);
  const std::string block = randomBytes(rng, 1 << 20);
  // Piece i is a window into the block that moves with i, so no two
  // mebibytes of the stream are alike.
  const auto feed = [&](auto&& write) {
    std::uint64_t done = 0;
    for (std::uint64_t i = 0; done < total; ++i) {
      const std::size_t start = (i * 4099) % 4096;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(65536 + i % 3, total - done));
      write(std::span(block.data() + start + (i % 13) * 65536, n));
      done += n;
    }
  };
  std::vector<digestPath> paths = {digestPath::splitTwo, digestPath::splitThree,
                                   digestPath::splitFour};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  for (const digestPath p :
       {digestPath::shaniKernel, digestPath::avx512Kernel}) {
    if (digest::offers(p)) paths.push_back(p);
  }
#endif
  std::vector<hashes> got(paths.size() + 1);
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      workers.emplace_back([&, i] {
        auto d = fourDigests::make(paths[i]);
        ASSERT_TRUE(d.has_value());
        feed([&](std::span<const char> s) { ASSERT_TRUE(d->write(s)); });
        got[i] = *d->finish(static_cast<std::int64_t>(total));
      });
    }
    workers.emplace_back([&] {
      auto d = fourDigests::make(digestPath::openssl);
      ASSERT_TRUE(d.has_value());
      feed([&](std::span<const char> s) { ASSERT_TRUE(d->write(s)); });
      got.back() = *d->finish(static_cast<std::int64_t>(total));
    });
  }
  ASSERT_EQ(got.back().MD5.size(), 32u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paramName({paths[i], 0}));
    EXPECT_EQ(got[i], got.back());
  }
}

}  // namespace
}  // namespace quillsum::download
