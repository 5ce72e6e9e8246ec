"""Stand-in for the studio's terminal client in releases made by this build."""
import sys

if "--help" in sys.argv:
    print("usage: yarvel [--app APP] <command>")
    sys.exit(0)
print("The Yarvel terminal client is not part of this build.", file=sys.stderr)
sys.exit(1)
