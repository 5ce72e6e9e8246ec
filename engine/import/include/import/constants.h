#pragma once
// Constants of the upload module, as callers see them.

#include <array>
#include <cstdint>
#include <string_view>

namespace yarvel::engine::import {

inline constexpr std::string_view META = "yarvel_upload.json";
inline constexpr std::array<std::string_view, 4> USD_EXTS = {".usd", ".usda", ".usdc", ".usdz"};
inline constexpr std::array<std::string_view, 3> ROBOT_XML_EXTS = {".urdf", ".xml", ".mjcf"};
inline constexpr std::array<std::string_view, 12> MESH_EXTS = {
    ".stl", ".obj", ".dae", ".ply", ".glb", ".gltf", ".msh", ".fbx", ".usd", ".usda", ".usdc", ".usdz"};
inline constexpr std::array<std::string_view, 11> TEXTURE_EXTS = {
    ".png", ".jpg", ".jpeg", ".exr", ".hdr", ".tga", ".tif", ".tiff", ".bmp", ".dds", ".ktx"};
inline constexpr double CLEARANCE = 0.005;
inline constexpr std::array<std::string_view, 3> KINDS = {"robot", "asset", "scene"};
inline constexpr std::int64_t MAX_ZIP_BYTES = 2147483648LL;
inline constexpr std::int64_t MAX_ZIP_ENTRIES = 20000;
inline constexpr std::int64_t MAX_USD_BYTES = 524288000LL;
inline constexpr std::int64_t MAX_PRIMS = 200000;
inline constexpr double MAX_SCAN_SECONDS = 60.0;
inline constexpr std::int64_t MAX_DEPTH = 128;
inline constexpr std::array<std::string_view, 2> POLICY_KEYS = {"num_dofs", "action_scale"};
inline constexpr std::array<std::string_view, 28> GENERIC_NAMES = {
    "upload", "uploads", "archive", "download", "downloads", "untitled", "new folder",
    "folder", "file", "model", "models", "asset", "assets", "content", "contents", "export",
    "exported", "scene", "stage", "root", "world", "env", "default", "main", "usd", "mesh",
    "object", "item"};

// Limits of our own on the desktop, where the phone limits above do not apply: an archive may be
// large, but not unbounded.
inline constexpr std::int64_t kDesktopMaxZipEntries = 65536;
inline constexpr std::int64_t kDesktopMaxZipBytes = 17179869184LL;  // 16 GiB
// An archive whose entries declare more than this many times its own size, beyond
// kBombMinBytes, is refused as a zip bomb on every platform.
inline constexpr std::int64_t kMaxZipRatio = 100;
inline constexpr std::int64_t kBombMinBytes = 268435456LL;  // 256 MiB

}  // namespace yarvel::engine::import
