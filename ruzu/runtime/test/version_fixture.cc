// A native library whose version entry points answer each way a version check must handle.
extern "C" {
__attribute__((visibility("default"))) const char* fixture_version_match() { return "1.19.0"; }
__attribute__((visibility("default"))) const char* fixture_version_null() { return nullptr; }
__attribute__((visibility("default"))) const char* fixture_version_empty() { return ""; }
__attribute__((visibility("default"))) const char* fixture_version_blank() { return "1.19.0 "; }
__attribute__((visibility("default"))) const char* fixture_version_line_feed() {
  return "1.19.0\n";
}
__attribute__((visibility("default"))) const char* fixture_version_not_utf8() {
  return "1.19.\xC3(";
}
}
