/*
 * Tests the QL1 building blocks one layer at a time: sealed records, pairing codes, P-256 keys and
 * agreement, length-prefixed fields, HKDF, the two key schedules and random bytes. Results are
 * held against something computed elsewhere where possible, such as records built directly with
 * OpenSSL, the RFC 5869 vectors or the generator's coordinate, so that seal and open cannot agree
 * on a shared mistake. Failures come back as an Err in the result, and the tables pin which one.
 * The last test swaps OpenSSL's process-wide random source and has to restore it.
 */
#include "protocol/ql1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <QRegularExpression>
#include <QSet>

namespace {

// AES-256 takes 32-byte keys; another fill character gives a second, different key.
QByteArray key32(char fill = 'k') { return QByteArray(32, fill); }
QByteArray fromHex(const char* h) { return QByteArray::fromHex(h); }

// Raw AES-256-GCM, independent of the record layout, to build and inspect records by hand.
QByteArray rawGcm(bool encrypt, const QByteArray& in, const QByteArray& key, QByteArrayView prefix, uint64_t counter,
                  QByteArray* tag) {
  unsigned char nonce[12];
  memcpy(nonce, prefix.data(), 4);
  // The 12-byte nonce is the 4-byte direction prefix followed by the counter as 8 bytes, highest
  // first. Counter 5 gives seven zero bytes and 05; counter 4294967295 gives 00 00 00 00 ff ff ff
  // ff.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM output is as long as its input, so this buffer is enough; the tag is handled apart.
  QByteArray out(in.size(), '\0');
  int len = 0;
  bool ok = EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.data()), nonce,
                               encrypt ? 1 : 0, nullptr) == 1;
  ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (encrypt) {
    ok = ok && EVP_CipherFinal_ex(ctx, nullptr, &len);
    // When encrypting, tag is an output and can be read only after the final step. When
    // decrypting, it is an input and has to be set before that step, which is where it is
    // compared.
    tag->resize(16);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  } else {
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data());
    ok = ok && EVP_CipherFinal_ex(ctx, nullptr, &len) > 0;
  }
  EVP_CIPHER_CTX_free(ctx);
  // An empty result can mean failure or an empty input. Callers tell them apart by the size they
  // expect.
  return ok ? out : QByteArray();
}

// A record whose plaintext is exactly `plain`, sealed phone-to-host.
QByteArray handRecord(const QByteArray& plain, const QByteArray& key, uint64_t counter) {
  QByteArray tag;
  // The call fills tag, and the concatenation takes it by reference, so its bytes are read after
  // they have been written. The layout is the ciphertext followed by the 16-byte tag.
  return rawGcm(true, plain, key, QL1::prefixPhoneToHost(), counter, &tag) + tag;
}

QByteArray spkiOf(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself. The bytes are copied
  // into the QByteArray before that buffer is freed.
  int n = i2d_PUBKEY(k, &der);
  QByteArray out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

TEST(QL1Constants, WidthsAndDistinctness) {
  EXPECT_EQ(QL1::pairingTranscriptLabel().size(), 8);
  EXPECT_EQ(QL1::sessionTranscriptLabel().size(), 8);
  EXPECT_EQ(QL1::deviceTagLabel().size(), 7);
  EXPECT_EQ(QL1::pairingPhoneKeyInfo().size(), 14);
  EXPECT_EQ(QL1::pairingHostKeyInfo().size(), 13);
  EXPECT_EQ(QL1::phoneToHostKeyInfo().size(), 11);
  EXPECT_EQ(QL1::hostToPhoneKeyInfo().size(), 11);
  EXPECT_EQ(QL1::phoneToHostMacInfo().size(), 11);
  EXPECT_EQ(QL1::hostToPhoneMacInfo().size(), 11);
  EXPECT_EQ(QL1::phoneConfirmation().size(), 1);
  EXPECT_EQ(QL1::hostConfirmation().size(), 1);
  EXPECT_EQ(QL1::prefixPhoneToHost().size(), 4);
  EXPECT_EQ(QL1::prefixHostToPhone().size(), 4);
  EXPECT_NE(QL1::phoneConfirmation(), QL1::hostConfirmation());
  // The counter starts at 0 in both directions, so the prefix is what keeps their nonces apart.
  // The labels of the two roles have to differ for the same reason: equal inputs must not give
  // equal results.
  EXPECT_NE(QL1::prefixPhoneToHost(), QL1::prefixHostToPhone());
  EXPECT_NE(QL1::phoneToHostKeyInfo(), QL1::hostToPhoneKeyInfo());
  EXPECT_NE(QL1::phoneToHostMacInfo(), QL1::hostToPhoneMacInfo());
}

TEST(QL1Seal, RecordSizesAndPlaintextLayout) {
  struct Case {
    int json;
    int record;
  } cases[] = {{0, 80}, {1, 80}, {60, 80}, {61, 144}, {124, 144}, {125, 208}, {700 * 1024, 700 * 1024 + 64 + 16}};
  const QByteArray key = key32();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const QByteArray json(c.json, 'j');
    auto sealed = QL1::seal(json, key, QL1::prefixPhoneToHost(), 7);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), c.record);
    // Decrypted independently: 4-byte big-endian length, the JSON, zero padding.
    QByteArray tag = sealed->right(16);
    const QByteArray plain = rawGcm(false, sealed->chopped(16), key, QL1::prefixPhoneToHost(), 7, &tag);
    ASSERT_EQ(plain.size(), c.record - 16);
    // For the largest case, 716800 is 0x000AF000, so the four bytes are 00 0a f0 00. It is the one
    // case here that sets bytes above the lowest.
    EXPECT_EQ(static_cast<unsigned char>(plain[0]), (c.json >> 24) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(plain[1]), (c.json >> 16) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(plain[2]), (c.json >> 8) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(plain[3]), c.json & 0xFF);
    EXPECT_EQ(plain.mid(4, c.json), json);
    // For 61 bytes of JSON this is 128 - 4 - 61 = 63 zeros, and for 60 bytes it is none.
    EXPECT_EQ(plain.mid(4 + c.json), QByteArray(plain.size() - 4 - c.json, '\0'));
    auto opened = QL1::open(*sealed, key, QL1::prefixPhoneToHost(), 7);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, json);
  }
}

TEST(QL1Open, HandBuiltRecords) {
  const QByteArray key = key32();
  // The literal is split after \x03 because a hex escape would otherwise take in the letters of
  // "abc". The explicit size is needed because the leading zero byte would end a C string.
  const QByteArray tenPlain = QByteArray(
      "\x00\x00\x00\x03"
      "abc"
      "\x7f\x01\xff",
      10);
  struct Case {
    const char* name;
    QByteArray record;
    bool opens;
    QByteArray json;
  } cases[] = {
      {"19 bytes", QByteArray(19, 'x'), false, {}},
      {"20 bytes, length 0", handRecord(QByteArray(4, '\0'), key, 0), true, QByteArray()},
      {"20 bytes, length 1", handRecord(QByteArray("\x00\x00\x00\x01", 4), key, 0), false, {}},
      {"short plaintext, non-zero padding", handRecord(tenPlain, key, 0), true, "abc"},
      {"length past the plaintext",
       handRecord(QByteArray("\x00\x00\x00\x3d", 4) + QByteArray(60, 'a'), key, 0),
       false,
       {}},
      {"huge length", handRecord(QByteArray("\xff\xff\xff\xff", 4) + QByteArray(60, 'a'), key, 0), false, {}},
      {"exact fit", handRecord(QByteArray("\x00\x00\x00\x3c", 4) + QByteArray(60, 'a'), key, 0), true,
       QByteArray(60, 'a')},
      {"16 bytes plaintext only tag", handRecord(QByteArray(), key, 0), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = QL1::open(c.record, key, QL1::prefixPhoneToHost(), 0);
    ASSERT_EQ(static_cast<bool>(r), c.opens);
    if (c.opens) EXPECT_EQ(*r, c.json);
    else EXPECT_EQ(r.error(), QL1::Err::decryptFailed);
  }
}

TEST(QL1Open, BoundToKeyPrefixCounterAndBytes) {
  const QByteArray key = key32();
  auto sealed = QL1::seal("{\"t\":\"ping\"}", key, QL1::prefixPhoneToHost(), 5);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(QL1::open(*sealed, key, QL1::prefixPhoneToHost(), 5));
  QByteArray flipped = *sealed;
  // The 12-byte JSON makes an 80-byte record: bytes 0 to 63 are ciphertext and 64 to 79 are the
  // tag. Byte 10 therefore lies in the ciphertext and the last byte in the tag.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  QByteArray flippedTag = *sealed;
  flippedTag[flippedTag.size() - 1] = static_cast<char>(flippedTag[flippedTag.size() - 1] ^ 0x80);
  struct Case {
    const char* name;
    QByteArray record, key;
    QByteArrayView prefix;
    uint64_t counter;
  } cases[] = {
      {"next counter", *sealed, key, QL1::prefixPhoneToHost(), 6},
      {"previous counter", *sealed, key, QL1::prefixPhoneToHost(), 4},
      {"other direction", *sealed, key, QL1::prefixHostToPhone(), 5},
      {"other key", *sealed, key32('K'), QL1::prefixPhoneToHost(), 5},
      {"short key", *sealed, QByteArray(16, 'k'), QL1::prefixPhoneToHost(), 5},
      {"altered ciphertext", flipped, key, QL1::prefixPhoneToHost(), 5},
      {"altered tag", flippedTag, key, QL1::prefixPhoneToHost(), 5},
      {"truncated", sealed->chopped(1), key, QL1::prefixPhoneToHost(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = QL1::open(c.record, c.key, c.prefix, c.counter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QL1::Err::decryptFailed);
  }
}

TEST(QL1Seal, CounterLimits) {
  const QByteArray key = key32();
  // With the limit at 4294967296, this is the highest counter that may be used.
  const uint64_t last = QL1::kCounterLimit - 1;
  auto sealed = QL1::seal("{}", key, QL1::prefixHostToPhone(), last);
  ASSERT_TRUE(sealed);
  auto opened = QL1::open(*sealed, key, QL1::prefixHostToPhone(), last);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "{}");
  // Counters differing only above bit 32 must not share a nonce: the limit refuses them outright.
  auto past = QL1::seal("{}", key, QL1::prefixHostToPhone(), QL1::kCounterLimit);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), QL1::Err::counterExhausted);
  // This counter is 8589934591, whose low 32 bits equal the counter the record was sealed with. If
  // the upper bits were dropped, the record would open.
  auto pastOpen = QL1::open(*sealed, key, QL1::prefixHostToPhone(), QL1::kCounterLimit + last);
  ASSERT_FALSE(pastOpen);
  EXPECT_EQ(pastOpen.error(), QL1::Err::counterExhausted);
}

TEST(QL1Codes, NormalisationAndCodeBytes) {
  struct Case {
    const char* text;
    const char* normalised;
    const char* hex;  // nullptr: badCode
  } cases[] = {
      {"0000-0000-0001", "000000000001", "0000000000000001"},
      {"ZZZZ-ZZZZ-ZZZZ", "ZZZZZZZZZZZZ", "0fffffffffffffff"},
      {"zzzz zzzz zzzz", "ZZZZZZZZZZZZ", "0fffffffffffffff"},
      {"000000000010", "000000000010", "0000000000000020"},
      {"oooo-iiii-llll", "000011111111", "0000000842108421"},
      {" 1234\t5678 9abc ", "123456789ABC", "008864298e84a96c"},
      {"0000-0000-000", "00000000000", nullptr},
      {"0000-0000-00000", "0000000000000", nullptr},
      {"0000-0000-000U", "00000000000U", nullptr},
      {"0000-0000-00\u00c40", "0000000000\u00c40", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(QL1::normalizeCode(text), QString::fromUtf8(c.normalised));
    auto b = QL1::codeBytes(text);
    if (c.hex) {
      ASSERT_TRUE(b);
      EXPECT_EQ(b->toHex(), QByteArray(c.hex));
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error(), QL1::Err::badCode);
    }
  }
}

TEST(QL1Codes, GeneratedCodesParse) {
  // The character class holds 32 symbols, the digits and the letters without I, L, O and U, which
  // is what 5 bits can address.
  const QRegularExpression form(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$"));
  QSet<QString> seen;
  for (int i = 0; i < 50; ++i) {
    auto code = QL1::generateCode();
    ASSERT_TRUE(code);
    EXPECT_TRUE(form.match(*code).hasMatch()) << code->toStdString();
    QString bare = *code;
    bare.remove(QLatin1Char('-'));
    EXPECT_EQ(QL1::normalizeCode(*code), bare);
    auto b = QL1::codeBytes(*code);
    ASSERT_TRUE(b);
    // Sixty bits fill the eight bytes except for the upper half of the first.
    EXPECT_EQ(static_cast<unsigned char>(b->at(0)) & 0xF0, 0);
    seen.insert(*code);
  }
  // Fifty draws from 2^60 codes should not repeat at all; the margin still catches a generator
  // that keeps returning a few values.
  EXPECT_GT(seen.size(), 45);
}

TEST(QL1Keys, PublicKeyParsing) {
  auto priv = QL1::PrivateKey::generate();
  ASSERT_TRUE(priv);
  const QByteArray spki = priv->publicKey().spki();
  EXPECT_EQ(spki.size(), 91);
  auto back = QL1::publicKey(spki);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->spki(), spki);

  // Both are well-formed public keys of other kinds, so they get past DER parsing and have to be
  // refused for their curve.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  const QByteArray p384Spki = spkiOf(p384);
  EVP_PKEY_free(p384);
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(x25519, nullptr);
  const QByteArray x25519Spki = spkiOf(x25519);
  EVP_PKEY_free(x25519);
  QByteArray offCurve = spki;
  offCurve[90] = static_cast<char>(offCurve[90] ^ 1);  // y no longer matches x

  struct Case {
    const char* name;
    QByteArray der;
  } cases[] = {
      {"P-384 key", p384Spki},           {"X25519 key", x25519Spki},
      {"point off the curve", offCurve}, {"truncated", spki.chopped(1)},
      {"trailing byte", spki + 'x'},     {"not DER", QByteArray("hello, this is not a key at all")},
      {"empty", QByteArray()},           {"header only", spki.left(26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = QL1::publicKey(c.der);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QL1::Err::badKey);
  }
}

TEST(QL1Keys, ScalarsAndAgreement) {
  const QByteArray n = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  QByteArray nMinus1 = n;
  // n ends in 0x51, so changing the last byte to 0x50 gives n - 1, the largest valid scalar.
  nMinus1[31] = static_cast<char>(0x50);
  struct Case {
    const char* name;
    QByteArray scalar;
    bool ok;
  } cases[] = {
      {"one", fromHex("0000000000000000000000000000000000000000000000000000000000000001"), true},
      {"n-1", nMinus1, true},
      {"zero", QByteArray(32, '\0'), false},
      {"n", n, false},
      {"all ones", QByteArray(32, '\xff'), false},
      {"31 bytes", QByteArray(31, '\x01'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = QL1::PrivateKey::fromRaw(c.scalar);
    ASSERT_EQ(static_cast<bool>(k), c.ok);
    if (c.ok) {
      EXPECT_EQ(k->rawScalar(), c.scalar);
      EXPECT_EQ(k->publicKey().spki().size(), 91);
    } else {
      EXPECT_EQ(k.error(), QL1::Err::badKey);
    }
  }
  // Scalar 1 against its own public key (the generator) gives the generator's x-coordinate.
  auto one = QL1::PrivateKey::fromRaw(cases[0].scalar);
  auto z1 = QL1::ecdh(*one, one->publicKey());
  ASSERT_TRUE(z1);
  EXPECT_EQ(z1->toHex(), QByteArray("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"));

  auto a = QL1::PrivateKey::generate();
  auto b = QL1::PrivateKey::generate();
  ASSERT_TRUE(a && b);
  // One side uses a key that went through SPKI and back, the other uses it directly, so the
  // encoding is covered along with the agreement.
  auto ab = QL1::ecdh(*a, *QL1::publicKey(b->publicKey().spki()));
  auto ba = QL1::ecdh(*b, a->publicKey());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32);
  EXPECT_EQ(*ab, *ba);
  // A default-constructed key holds no point, so the agreement has to fail instead of returning
  // bytes.
  EXPECT_FALSE(QL1::ecdh(*a, QL1::PublicKey()));
}

TEST(QL1Fields, LengthPrefix) {
  auto max = QL1::lp(QByteArray(65535, 'a'));
  ASSERT_TRUE(max);
  // Two length bytes and 65535 bytes of data, the largest field a 16-bit length can describe.
  EXPECT_EQ(max->size(), 65537);
  EXPECT_EQ(max->left(2), QByteArray("\xff\xff"));
  auto empty = QL1::lp(QByteArray());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, QByteArray(2, '\0'));
  auto text = QL1::lp(QStringLiteral("h\u00e9"));
  ASSERT_TRUE(text);
  // The length counts UTF-8 bytes and not characters: "h" takes one and the accented letter two,
  // which makes 3.
  EXPECT_EQ(*text, QByteArray("\x00\x03h\xc3\xa9", 5));

  const QByteArray big(65536, 'a');
  const QString bigText(32768, QChar(0x00e9));  // 65,536 bytes once encoded
  EXPECT_EQ(QL1::lp(big).error(), QL1::Err::fieldTooLong);
  EXPECT_EQ(QL1::lp(bigText).error(), QL1::Err::fieldTooLong);
  // A phone-supplied field that does not fit fails the schedule instead of being cut short.
  const QByteArray k(91, 'k'), z(32, 'z'), c8(8, 'c');
  // In these calls one phone-supplied field is too long: first the static key, then the name, then
  // the nonce. The other arguments are plain filler, since the schedules treat them as bytes.
  EXPECT_EQ(QL1::pairing("d", "h", big, k, k, k, "p", "h", z, c8).error(), QL1::Err::fieldTooLong);
  EXPECT_EQ(QL1::pairing("d", "h", k, k, k, k, bigText, "h", z, c8).error(), QL1::Err::fieldTooLong);
  EXPECT_EQ(QL1::session("d", "h", k, k, k, k, big, z, z, z, z).error(), QL1::Err::fieldTooLong);
  EXPECT_EQ(QL1::deviceTag(big, k).error(), QL1::Err::fieldTooLong);
  EXPECT_TRUE(QL1::deviceTag(QByteArray(65535, 'n'), k));
}

TEST(QL1Fields, ConstantTimeEqual) {
  struct Case {
    QByteArray a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{}, QByteArray(1, '\0'), false},
      {QByteArray(256, '\0'), {}, false},
      {{}, QByteArray(512, '\0'), false},
      {QByteArray(32, 'a'), QByteArray(31, 'a'), false},
      {QByteArray(32, 'a'), QByteArray(32 + 256, 'a'), false},
      {QByteArray(300, 'a'), QByteArray(300 + 65536, 'a'), false},
      {QByteArray(32, 'a'), QByteArray(32, 'a'), true},
      {QByteArray(31, 'a') + 'b', QByteArray(32, 'a'), false},
      {'b' + QByteArray(31, 'a'), QByteArray(32, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.size() << " vs " << c.b.size());
    EXPECT_EQ(QL1::constantTimeEqual(c.a, c.b), c.equal);
    EXPECT_EQ(QL1::constantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(QL1Hkdf, Rfc5869Cases) {
  struct Case {
    const char *ikm, *salt, *info;
    int L;
    const char *prk, *okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const QByteArray prk = QL1::hkdfExtract(fromHex(c.salt), fromHex(c.ikm));
    EXPECT_EQ(prk.toHex(), QByteArray(c.prk));
    EXPECT_EQ(QL1::hkdfExpand(prk, fromHex(c.info), c.L).toHex(), QByteArray(c.okm));
  }
  const QByteArray prk(32, 'p');
  EXPECT_TRUE(QL1::hkdfExpand(prk, "i", 0).isEmpty());
  // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, which is 8160. A longer or negative
  // length gives an empty array, the same result as asking for zero bytes.
  EXPECT_EQ(QL1::hkdfExpand(prk, "i", 8160).size(), 8160);
  // The output is built block by block without regard to the requested length, so a shorter
  // request is a prefix of a longer one.
  EXPECT_EQ(QL1::hkdfExpand(prk, "i", 8160).left(42), QL1::hkdfExpand(prk, "i", 42));
  EXPECT_TRUE(QL1::hkdfExpand(prk, "i", 8161).isEmpty());
  EXPECT_TRUE(QL1::hkdfExpand(prk, "i", -1).isEmpty());
}

TEST(QL1Schedules, SeparationOfRolesAndInputs) {
  const QByteArray s1(91, '1'), s2(91, '2'), e1(91, '3'), e2(91, '4'), z(32, 'z');
  auto code = QL1::codeBytes(QStringLiteral("P3DW-8FZN-6GSA"));
  auto wrong = QL1::codeBytes(QStringLiteral("P3DW-8FZN-6GSB"));
  ASSERT_TRUE(code && wrong);
  auto p = QL1::pairing("dev", "hid", s1, s2, e1, e2, "Phone", "Host", z, *code);
  auto pw = QL1::pairing("dev", "hid", s1, s2, e1, e2, "Phone", "Host", z, *wrong);
  // Moving a byte between adjacent fields changes the transcript: the length prefixes keep fields apart.
  auto shifted = QL1::pairing("devh", "id", s1, s2, e1, e2, "Phone", "Host", z, *code);
  ASSERT_TRUE(p && pw && shifted);
  EXPECT_EQ(p->transcript.size(), 32);
  EXPECT_NE(p->macPhone, p->macHost);
  EXPECT_NE(p->macPhone, pw->macPhone);
  // The code does not enter the transcript, but it does change the MACs. A mistyped code therefore
  // shows up when the MACs are compared, not in the transcript.
  EXPECT_EQ(p->transcript, pw->transcript);
  EXPECT_NE(p->transcript, shifted->transcript);

  auto s = QL1::session("dev", "hid", s1, s2, e1, e2, "n1", "n2", z, z, z);
  // Only the two nonces change places, which shows that the schedule depends on whose nonce is
  // whose.
  auto swapped = QL1::session("dev", "hid", s1, s2, e1, e2, "n2", "n1", z, z, z);
  ASSERT_TRUE(s && swapped);
  EXPECT_NE(s->phoneToHost, s->hostToPhone);
  EXPECT_NE(s->macPhone, s->macHost);
  EXPECT_NE(s->phoneToHost, swapped->phoneToHost);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {
// In OpenSSL's random interface 0 reports failure, here both for producing bytes and for the
// status.
int failingBytes(unsigned char*, int) { return 0; }
int failingStatus() { return 0; }
}  // namespace

TEST(QL1Random, FailingSourceGivesNoBytes) {
  auto ok = QL1::randomBytes(16);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 16);
  EXPECT_NE(*ok, *QL1::randomBytes(16));

  // Static because OpenSSL keeps the pointer and does not copy the table.
  static RAND_METHOD broken{};
  broken.bytes = failingBytes;
  broken.status = failingStatus;
  const RAND_METHOD* saved = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&broken), 1);
  auto bytes = QL1::randomBytes(16);
  auto code = QL1::generateCode();
  // Restored before the assertions: a failed ASSERT returns at once and would leave the failing
  // source in place for later tests in the process.
  RAND_set_rand_method(saved);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), QL1::Err::randomFailed);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), QL1::Err::randomFailed);
  // Shows that the original source is back in use and that an earlier failure does not stick.
  EXPECT_TRUE(QL1::randomBytes(8));
}
#pragma GCC diagnostic pop
