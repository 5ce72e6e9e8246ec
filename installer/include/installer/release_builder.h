#pragma once
// Making a release from a built bundle: the signed application, toolkit and setup-tool
// archives, "manifest.json", and the installer program beside them, laid out as
// <out>/YarvelInstaller/{bin/YarvelInstaller, Resources/...}.

#include <optional>
#include <string>

namespace yarvel::installer {

struct ReleaseOptions {
  std::string bundle;       // the built bundle (build/bundle)
  std::string output;       // the release folder to create
  std::string private_pem;  // the release signing key
  std::string release_id = "2026.1";
  std::string app_version = "0.1.0";
  std::string app_build = "1";
  std::string bundle_id = "org.yarvel.Yarvel";
  std::string team_id = "YARVEL";
  std::string python = "3.11";
  std::string executable = "Yarvel";
  std::optional<std::string> uv;               // the setup tool to carry, when there is one
  std::optional<std::string> sdk;              // the toolkit project folder; a minimal one otherwise
  std::optional<std::string> terminal_client;  // folder with yarvel_control.py and yarvel_mcp.py
  std::optional<std::string> installer;        // the YarvelInstaller program to place beside them
};

// Returns the resource folder written.
std::string makeRelease(const ReleaseOptions& options);

// The installer's resource folder: "Resources" beside the folder of its program.
std::string installerResourceFolder(const std::string& program);

}  // namespace yarvel::installer
