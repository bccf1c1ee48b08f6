/*
 * Checks which keys are accepted and how the store behaves when it works from memory alone.
 * Neither test calls the keyring, so both run without a session bus.
 */
#include "platform/secrets/secret_store.h"

#include <gtest/gtest.h>

namespace qx::secrets {
namespace {

TEST(SecretKeys, OnlyTheTargetsThreeSecretFields) {
  for (const char* ok : {"auth_office365_clientSecret", "auth_office365_oauthToken", "auth_imap_refreshToken",
                         "auth_thunderbird_oauthToken", "auth_zoho_clientSecret"})
    EXPECT_TRUE(key_allowed(ok)) << ok;
  // Near misses: a field outside the list, an unknown or empty target, a missing prefix or field,
  // and extra characters at the end, which fail because the field must match exactly.
  for (const char* bad : {"auth_office365_email", "auth_office365_password", "auth_other_oauthToken", "auth_office365",
                          "auth__oauthToken", "office365_oauthToken", "auth_office365_oauthToken2", "",
                          "auth_imap_oauthToken\n", "qx_pst_read_overrides"})
    EXPECT_FALSE(key_allowed(bad)) << bad;
}

TEST(SecretStore, MemoryFallbackReadsWritesAndForgets) {
  // With false the probe is skipped, so persistent() answers false at once.
  SecretStore store(/*use_keyring=*/false);
  EXPECT_FALSE(store.persistent());
  EXPECT_EQ(store.get("auth_gmail_oauthToken").value(), std::nullopt);
  ASSERT_TRUE(store.set("auth_gmail_oauthToken", "t0k3n").has_value());
  EXPECT_EQ(store.get("auth_gmail_oauthToken").value(), "t0k3n");
  // A value set for one target must not show up under another.
  EXPECT_EQ(store.get("auth_zoho_oauthToken").value(), std::nullopt);
  ASSERT_TRUE(store.remove("auth_gmail_oauthToken").has_value());
  ASSERT_TRUE(store.remove("auth_gmail_oauthToken").has_value());  // removing nothing is fine
  EXPECT_EQ(store.get("auth_gmail_oauthToken").value(), std::nullopt);
  // A refused key is an error even in memory, unlike an absent one, which reads as nullopt.
  EXPECT_FALSE(store.set("auth_gmail_password", "x").has_value());
  EXPECT_FALSE(store.get("anything").has_value());
}

}  // namespace
}  // namespace qx::secrets
