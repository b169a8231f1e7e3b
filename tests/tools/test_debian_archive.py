#!/usr/bin/env python3
"""tools/debian-archive on small apt layouts: which archive each one gives.

    test_debian_archive.py [SCRIPT]

Each layout is a folder with sources.list and sources.list.d, as apt reads
them, an apt lists folder that may hold Release files, and an os-release.
The host is Debian 12 "bookworm" unless a layout says otherwise.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "debian-archive")

ARCHIVE = "http://archive.example/debian"
VENDOR = "https://vendor.example/linux/debian"

NONE = ("tools/env: cannot tell which Debian archive to use: the host's apt "
        "configuration names none for its own release; set TOSSVAULT_MIRROR "
        "to the archive's URL")


def several(*urls):
    return ("tools/env: cannot tell which Debian archive to use: the host's "
            "apt configuration names several for its own release ("
            + ", ".join(urls) + ") and the host's apt lists do not say which "
            "is Debian's; run apt-get update, or set TOSSVAULT_MIRROR to the "
            "archive's URL")


BOOKWORM = ('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\n'
            'VERSION_ID="12"\nVERSION="12 (bookworm)"\nVERSION_CODENAME=bookworm\n'
            'ID=debian\n')
TESTING = ('PRETTY_NAME="Debian GNU/Linux forky/sid"\nNAME="Debian GNU/Linux"\n'
           'VERSION_CODENAME=forky\nID=debian\n')
OTHER_DISTRIBUTION = ('NAME="Other Linux"\nVERSION_ID="24.04"\n'
                      'VERSION_CODENAME=noble\nID=other\nID_LIKE=debian\n')

# The stanzas that Debian 12's installer writes, with placeholder hosts.
DEBIAN_SOURCES = f"""Types: deb
URIs: {ARCHIVE}
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: {ARCHIVE}-security
Suites: bookworm-security
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""


def release(origin, suite, codename, signed=False):
    text = (f"Origin: {origin}\nLabel: {origin}\nSuite: {suite}\n"
            f"Codename: {codename}\nArchitectures: amd64 arm64\n"
            "Components: main contrib\nDescription: placeholder\n"
            "SHA256:\n 0123 100 main/binary-amd64/Packages\n")
    if signed:
        text = ("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n" + text
                + "-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n")
    return text


# apt keeps an archive's Release file in its lists under the archive's URL
# and suite, slashes turned into underscores.
DEBIAN_BOOKWORM_LISTS = {
    "archive.example_debian_dists_bookworm_InRelease":
        release("Debian", "oldstable", "bookworm", signed=True),
}
VENDOR_BOOKWORM_LISTS = {
    "vendor.example_linux_debian_dists_bookworm_InRelease":
        release("Vendor", "bookworm", "bookworm"),
}

VENDOR_MAIN_SOURCES = f"""Types: deb
URIs: {VENDOR}
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg
"""

# name, files of the apt folder, files of the lists, os-release, result: an
# archive URL, or the lines on standard error.
CASES = [
    ("deb822 Debian stanzas and a one-line third party that uses the host's codename",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES,
      "sources.list.d/vendor.list":
          f"deb [arch=amd64 signed-by=/usr/share/keyrings/vendor.gpg] {VENDOR} bookworm stable\n"},
     {}, BOOKWORM, ARCHIVE),
    ("a third party in sources.list, read before everything else",
     {"sources.list": f"deb [ arch=amd64 trusted=yes ] {VENDOR} bookworm stable\n",
      "sources.list.d/debian.sources": DEBIAN_SOURCES},
     {}, BOOKWORM, ARCHIVE),
    ("a third-party .sources that sorts first, with its own component",
     {"sources.list.d/a-vendor.sources":
          f"Types: deb\nURIs: {VENDOR}\nSuites: bookworm\nComponents: stable\n",
      "sources.list.d/debian.sources": DEBIAN_SOURCES},
     {}, BOOKWORM, ARCHIVE),
    ("a third-party .sources that sorts first with main: the lists' Release files decide",
     {"sources.list.d/a-vendor.sources": VENDOR_MAIN_SOURCES,
      "sources.list.d/debian.sources": DEBIAN_SOURCES},
     {**VENDOR_BOOKWORM_LISTS, **DEBIAN_BOOKWORM_LISTS}, BOOKWORM, ARCHIVE),
    ("a third party with main whose Release file is in the lists, and Debian's not yet",
     {"sources.list.d/a-vendor.sources": VENDOR_MAIN_SOURCES,
      "sources.list.d/debian.sources": DEBIAN_SOURCES},
     VENDOR_BOOKWORM_LISTS, BOOKWORM, ARCHIVE),
    ("a third party with main and no Release files: no guess",
     {"sources.list.d/a-vendor.sources": VENDOR_MAIN_SOURCES,
      "sources.list.d/debian.sources": DEBIAN_SOURCES},
     {}, BOOKWORM, [several(VENDOR, ARCHIVE)]),
    ("suite stable, no lists",
     {"sources.list": f"deb {ARCHIVE} stable main\n"
                      f"deb {ARCHIVE}-security stable-security main\n"
                      f"deb {ARCHIVE} stable-updates main\n"},
     {}, BOOKWORM, ARCHIVE),
    ("suite stable beside a third party's stable: the Release files decide",
     {"sources.list.d/chrome.list": f"deb [arch=amd64] {VENDOR} stable main\n",
      "sources.list.d/debian.list": f"deb {ARCHIVE} stable main\n"},
     {"vendor.example_linux_debian_dists_stable_Release": release("Vendor", "stable", "stable"),
      "archive.example_debian_dists_stable_InRelease": release("Debian", "stable", "bookworm")},
     BOOKWORM, ARCHIVE),
    ("suite stable beside a third party's stable, no lists: no guess",
     {"sources.list.d/chrome.list": f"deb [arch=amd64] {VENDOR} stable main\n",
      "sources.list.d/debian.list": f"deb {ARCHIVE} stable main\n"},
     {}, BOOKWORM, [several(VENDOR, ARCHIVE)]),
    ("the host's codename outranks a third party's stable",
     {"sources.list.d/chrome.list": f"deb [arch=amd64] {VENDOR} stable main\n",
      "sources.list.d/debian.sources": DEBIAN_SOURCES},
     {}, BOOKWORM, ARCHIVE),
    ("stable that has become the next release is not the host's",
     {"sources.list": f"deb {ARCHIVE} stable main\n"},
     {"archive.example_debian_dists_stable_InRelease": release("Debian", "stable", "trixie")},
     BOOKWORM, [NONE]),
    ("Enabled: false and Enabled: no",
     {"sources.list.d/debian.sources":
          "Types: deb\nURIs: http://disabled.example/debian\nSuites: bookworm\n"
          "Components: main\nEnabled: false\n\n"
          "Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\n"
          "Components: main\nEnabled: no\n\n" + DEBIAN_SOURCES},
     {}, BOOKWORM, ARCHIVE),
    ("only a disabled stanza",
     {"sources.list.d/debian.sources":
          f"Types: deb\nURIs: {ARCHIVE}\nSuites: bookworm\nComponents: main\nEnabled: false\n"},
     {}, BOOKWORM, [NONE]),
    ("a value on a continuation line",
     {"sources.list.d/debian.sources":
          f"Types: deb\nURIs:\n {ARCHIVE}\nSuites:\n bookworm\n bookworm-updates\nComponents: main\n"},
     {}, BOOKWORM, ARCHIVE),
    ("URIs: without a space",
     {"sources.list.d/debian.sources":
          f"Types:deb\nURIs:{ARCHIVE}\nSuites:bookworm\nComponents:main\n"},
     {}, BOOKWORM, ARCHIVE),
    ("CRLF line ends",
     {"sources.list.d/debian.sources":
          f"Types: deb\nURIs: {ARCHIVE}-security\nSuites: bookworm-security\nComponents: main\n\n"
          f"Types: deb\nURIs: {ARCHIVE}\nSuites: bookworm\nComponents: main\n".replace("\n", "\r\n"),
      "sources.list.d/more.list": f"deb {VENDOR} bookworm stable\r\n"},
     {}, BOOKWORM, ARCHIVE),
    ("a last line without newline before another file",
     {"sources.list.d/a-vendor.list": f"deb {VENDOR} nodistro main",
      "sources.list.d/debian.list": f"deb {ARCHIVE} bookworm main\n"},
     {}, BOOKWORM, ARCHIVE),
    ("a trailing slash and options",
     {"sources.list": f"deb [ arch=amd64 trusted=yes ] {ARCHIVE}/ bookworm main contrib\n"},
     {}, BOOKWORM, ARCHIVE),
    ("mirror+file: the first complete mirror by priority",
     {"sources.list": "deb mirror+file:{dir}/mirrors.txt bookworm main\n",
      "mirrors.txt": "# mirrors of the archive\n"
                     "https://unranked.example/debian\n"
                     "http://partial.example/debian\tpriority:1 arch:amd64 arch:all\n"
                     f"{ARCHIVE}\tpriority:5\n"
                     "http://later.example/debian\tpriority:5\n"
                     "mirror+http://nested.example/list\tpriority:0\n"},
     {}, BOOKWORM, ARCHIVE),
    ("mirror+file: without a complete mirror",
     {"sources.list.d/debian.sources":
          "Types: deb\nURIs: mirror+file://{dir}/mirrors.txt\nSuites: bookworm\nComponents: main\n",
      "mirrors.txt": "http://partial.example/debian\ttype:index\n"
                     "tor+http://hidden.example/debian\n"},
     {}, BOOKWORM,
     ["tools/env: mirror+file:{dir}/mirrors.txt names no complete http, https or file "
      "mirror; that entry is not used", NONE]),
    ("mirror+file: whose list is missing",
     {"sources.list": "deb mirror+file:{dir}/missing.txt bookworm main\n"},
     {}, BOOKWORM,
     ["tools/env: mirror+file:{dir}/missing.txt names no complete http, https or file "
      "mirror; that entry is not used", NONE]),
    ("only the security, updates and backports suites",
     {"sources.list": f"deb {ARCHIVE}-security bookworm-security main\n"
                      f"deb {ARCHIVE} bookworm-updates main\n"
                      f"deb {ARCHIVE} bookworm-backports main\n"
                      f"deb {ARCHIVE} stable-security main\n"
                      f"deb-src {ARCHIVE} bookworm main\n"},
     {}, BOOKWORM, [NONE]),
    ("an empty folder", {}, {}, BOOKWORM, [NONE]),
    ("commented-out entries",
     {"sources.list": f"# deb {ARCHIVE} bookworm main\n\n",
      "sources.list.d/debian.sources": "".join("#" + line + "\n" for line in DEBIAN_SOURCES.splitlines())},
     {}, BOOKWORM, [NONE]),
    ("testing: unstable counts, stable does not",
     {"sources.list.d/chrome.list": f"deb {VENDOR} stable main\n",
      "sources.list.d/debian.list": f"deb {ARCHIVE} unstable main\n"},
     {}, TESTING, ARCHIVE),
    ("a host that is not Debian",
     {"sources.list": f"deb {ARCHIVE} noble main\n"}, {}, OTHER_DISTRIBUTION, [NONE]),
]


def write(folder, files):
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(text.replace("{dir}", folder).encode())


class DebianArchive(unittest.TestCase):
    def choose(self, top, files, lists, os_release):
        apt_dir = os.path.join(top, "apt")
        lists_dir = os.path.join(top, "lists")
        os.makedirs(os.path.join(apt_dir, "sources.list.d"))
        os.makedirs(lists_dir)
        write(apt_dir, files)
        write(lists_dir, lists)
        write(top, {"os-release": os_release})
        return subprocess.run(
            ["bash", SCRIPT, "--apt-dir", apt_dir, "--lists", lists_dir,
             "--os-release", os.path.join(top, "os-release")],
            capture_output=True, text=True, timeout=60)

    def test_layouts(self):
        for name, files, lists, os_release, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                done = self.choose(top, files, lists, os_release)
                apt_dir = os.path.join(top, "apt")
                given = done.stdout.strip() or done.stderr.strip().replace(top, "TMP")
                print(f"  {name}\n    -> {given}", file=sys.stderr)
                if isinstance(want, str):
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (0, want + "\n", ""))
                else:
                    want = [line.replace("{dir}", apt_dir) for line in want]
                    self.assertEqual((done.returncode, done.stdout, done.stderr.splitlines()),
                                     (1, "", want))

    def test_entry_that_apt_rejects(self):
        # apt's own complaint comes first, then the sentence.
        with tempfile.TemporaryDirectory() as top:
            done = self.choose(top, {"sources.list": f"deb {ARCHIVE}\n"}, {}, BOOKWORM)
            lines = done.stderr.splitlines()
            self.assertEqual((done.returncode, done.stdout, lines[-1:]), (1, "", [NONE]))
            self.assertTrue(any(line.startswith("E: ") and "sources.list" in line
                                for line in lines), done.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
