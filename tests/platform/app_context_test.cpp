/*
 * Pins down the values of the built-in application context and the parsers for versions and
 * development addresses. The context is built from an empty asset table, directly or on a thread
 * of its own, and comes back as a result that holds either the context or an error text. The tests
 * therefore assert success first and read the fields afterwards. The parser tests feed accepted
 * and refused texts and need no context.
 */
#include "lib/app_context.h"

#include <gtest/gtest.h>

namespace morla {
namespace {

TEST(ApplicationContext, HoldsTheBuiltInConfiguration) {
  auto built = build_application_context(AssetTable{});
  ASSERT_TRUE(built) << built.error();
  // A reference into built, which has to stay alive for the rest of the test.
  const ApplicationContext& c = *built;

  EXPECT_EQ(c.config.product_name, "Morla Background Removal");
  EXPECT_EQ(c.config.version, "0.1.0");
  EXPECT_EQ(c.config.identifier, "app.morla.backgroundremoval");
  EXPECT_FALSE(c.config.main_binary_name);

  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowRecord& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Morla Background Removal");
  // Comparing both sizes as one pair prints width and height together on a mismatch.
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1100, 760));
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable && w.decorations);
  EXPECT_FALSE(w.drag_drop_enabled);  // drops go to the page

  // The remaining security settings are seen at work in the running window (tests/e2e).
  EXPECT_EQ(c.config.security.content_security_policy, kContentSecurityPolicy);
  EXPECT_EQ(c.config.dev_url.port, 1420);
  EXPECT_EQ(c.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));

  // The package record repeats the name and version of the configuration. Its version is held as
  // numbers, so both the printed text and the three parts are compared.
  EXPECT_EQ(c.package_info.name, "Morla Background Removal");
  EXPECT_EQ(c.package_info.version.text(), "0.1.0");
  EXPECT_EQ(c.package_info.version.major, 0u);
  EXPECT_EQ(c.package_info.version.minor, 1u);
  EXPECT_EQ(c.package_info.version.patch, 0u);
  EXPECT_EQ(c.package_info.authors, "Morla");
  EXPECT_EQ(c.package_info.description, "Private, on-device background removal");
  EXPECT_EQ(c.package_info.crate_name, "morla-background-removal");

  EXPECT_FALSE(c.app_icon);
  EXPECT_TRUE(c.service_scripts.empty());
  EXPECT_EQ(c.access_policy.allowed_count(), 104u);
}

TEST(ApplicationContext, WindowIconIsTheOpaque32PixelMark) {
  auto built = build_application_context(AssetTable{});
  ASSERT_TRUE(built);
  const WindowIcon& icon = built->default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels of four bytes make 4096. The loop and the edge pointer below index on the
  // strength of this size, so a mismatch must end the test.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int light = 0;
  // Steps one pixel at a time: i is its red byte and i + 3 its alpha, which must be 255
  // throughout.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    if (icon.rgba[i] > 200 && icon.rgba[i + 1] > 200 && icon.rgba[i + 2] > 200) ++light;
  }
  // Light strokes on dark green: some pixels are light, the square's edge is a dark green.
  EXPECT_GT(light, 0);
  // Row 16, column 3: (16 × 32 + 3) × 4 = byte 2060, near the left edge at half height. Green must
  // be the strongest channel there, yet below half brightness.
  const std::uint8_t* edge = &icon.rgba[(16 * 32 + 3) * 4];
  EXPECT_LT(edge[1], 0x80);
  EXPECT_GT(edge[1], edge[0]);
  EXPECT_GT(edge[1], edge[2]);
}

TEST(ApplicationContext, BuildsOnItsOwnThreadOrReportsTheRefusedThread) {
  auto built = build_context_on_own_thread(AssetTable{});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->main_window().title, "Morla Background Removal");

  // No system gives a thread a stack of a petabyte.
  auto refused = build_context_on_own_thread(AssetTable{}, std::size_t{1} << 50);
  ASSERT_FALSE(refused);
  // A search with rfind at position 0 can match only at the start, so this tests the prefix and
  // leaves the text after the colon open.
  EXPECT_EQ(refused.error().rfind("unable to create thread with 8MiB stack: ", 0), 0u) << refused.error();
  // The refusal is the whole report: no context was ever being built, so nothing says that
  // building it failed.
  EXPECT_EQ(refused.error().find('\n'), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("failed during its creation"), std::string::npos) << refused.error();
}

TEST(SemanticVersion, ParsesStrictlyAndPrintsBack) {
  // Text after "-" and "+" has to survive the round trip, as in "1.0.0-rc+b". Below, a leading
  // zero ("01.0.0") and an empty suffix ("1.0.0-") are refused.
  for (const char* good : {"0.1.0", "10.20.30", "1.0.0-beta.1", "1.0.0+build.5", "1.0.0-rc+b"}) {
    auto v = SemanticVersion::parse(good);
    ASSERT_TRUE(v) << good << ": " << v.error();
    EXPECT_EQ(v->text(), good);
  }
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.a.0", "1.0.0-", "1.0.0+", "-1.0.0", "1..0"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

TEST(DevServerUrl, ParsesSchemeHostAndPort) {
  auto url = DevServerUrl::parse("http://localhost:1420");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 1420);
  // Refused in turn: no scheme, no host, port zero, a port above 65535 and a port that is no
  // number.
  for (const char* bad : {"localhost:1420", "http://", "http://host:0", "http://host:99999", "http://host:x"}) {
    EXPECT_FALSE(DevServerUrl::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace morla
