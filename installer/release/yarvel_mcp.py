"""Stand-in for the studio's MCP terminal client in releases made by this build."""
raise SystemExit("The Yarvel MCP client is not part of this build.")
