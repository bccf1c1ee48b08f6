/*
 * Checks the store cache from outside, by comparing raw store pointers and by looking certificates
 * up in the OpenSSL stores. Equal pointers mean a store was shared, different ones that another
 * was built. Both tests start from the system bundle and add certificates of the test PKI, first
 * through a PEM file that changes on disk, then through DER lists. The lookups go through two
 * small helpers that count and find anchors.
 */
#include "engine/clients/http/trust_store.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>

#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

int certificates_in(const TrustStore& store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())); }

// Whether `stem`'s certificate (of the test PKI) is among the store's anchors.
bool anchors(const TrustStore& store, const std::string& stem) {
  auto der = testing::read_binary_file(testing::pki_dir() / (stem + ".der"));
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  X509_OBJECT* found = X509_OBJECT_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store.get(), nullptr, nullptr);
  // The lookup goes by subject name alone, so another certificate of the same name would be found
  // too; X509_cmp then asks for this very one. It runs after a successful lookup, as found holds
  // no certificate otherwise.
  const bool held = X509_STORE_CTX_get_by_subject(ctx, X509_LU_X509, X509_get_subject_name(cert), found) == 1 &&
         X509_cmp(X509_OBJECT_get0_X509(found), cert) == 0;
  X509_STORE_CTX_free(ctx);
  X509_OBJECT_free(found);
  X509_free(cert);
  return held;
}

TEST(TrustStore, BuiltOncePerSetOfExtrasAndRebuiltWhenTheFileChanges) {
  auto system = trust_store_with_pem_file({});
  ASSERT_TRUE(system) << system.error().render();
  const int system_count = certificates_in(*system);
  // A count well above zero shows the bundle was really read: a missing bundle gives an empty
  // store, not an error.
  EXPECT_GT(system_count, 50);  // Debian's bundle
  EXPECT_EQ(trust_store_with_pem_file({})->get(), system->get());
  EXPECT_FALSE(anchors(*system, "ca"));

  auto dir = testing::fresh_test_dir("trust_store");
  fs::copy_file(testing::pki_dir() / "ca.pem", dir / "extra.pem");
  auto first = trust_store_with_pem_file(dir / "extra.pem");
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(trust_store_with_pem_file(dir / "extra.pem")->get(), first->get());  // shared, not parsed again
  EXPECT_NE(first->get(), system->get());
  EXPECT_EQ(certificates_in(*first), system_count + 1);
  EXPECT_TRUE(anchors(*first, "ca"));
  EXPECT_EQ(certificates_in(*system), system_count);  // the system store itself is left alone

  // Another certificate in the same file: a new store, with it and without
  // the old one.
  fs::remove(dir / "extra.pem");
  // copy_file refuses an existing target by default, hence the removal before it.
  fs::copy_file(testing::pki_dir() / "selfsigned.pem", dir / "extra.pem");
  auto second = trust_store_with_pem_file(dir / "extra.pem");
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_NE(second->get(), first->get());
  EXPECT_TRUE(anchors(*second, "selfsigned"));
  EXPECT_FALSE(anchors(*second, "ca"));

  // This file opens but its body does not decode, while missing.pem cannot be opened: both must
  // end as Crypto.
  std::ofstream(dir / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  for (const fs::path& bad : {dir / "missing.pem", dir / "junk.pem"}) {
    auto refused = trust_store_with_pem_file(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Crypto);
  }
}

TEST(TrustStore, DerExtrasAreAddedOrRefusedWhole) {
  auto ca = testing::read_binary_file(testing::pki_dir() / "ca.der");
  auto selfsigned = testing::read_binary_file(testing::pki_dir() / "selfsigned.der");
  auto both = trust_store_with_der({ca, selfsigned});
  ASSERT_TRUE(both) << both.error().render();
  EXPECT_TRUE(anchors(*both, "ca"));
  EXPECT_TRUE(anchors(*both, "selfsigned"));
  EXPECT_EQ(trust_store_with_der({ca, selfsigned})->get(), both->get());
  EXPECT_NE(trust_store_with_der({ca})->get(), both->get());
  // No extras is one and the same set, whichever function is asked.
  EXPECT_EQ(trust_store_with_der({})->get(), trust_store_with_pem_file({})->get());

  // A whole certificate and one byte more: d2i_X509 by itself would stop after the certificate and
  // succeed. The valid ca before it shows that one bad entry refuses the list.
  auto trailing = ca;
  trailing.push_back(0);
  for (const auto& bad : {std::vector<std::uint8_t>{1, 2, 3}, trailing}) {
    auto refused = trust_store_with_der({ca, bad});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().detail().starts_with("Invalid custom CA certificate: ")) << refused.error().detail();
  }
}

}  // namespace
}  // namespace qx
