"""scripts/check-layers against small trees: each rule finds its fault, and the forms the
rules allow pass."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers"

TABLE = """\
# lowest first
base       numbers.*
platform   platform/
tools      tools/
agent      *
"""

# A tree that keeps every rule, with the allowed forms next to the forbidden ones.
CLEAN = {
    "velarix_agent/numbers.hpp": "#pragma once\nint twice(int);\n",
    "velarix_agent/platform/file.hpp": (
        '#pragma once\n#include "velarix_agent/numbers.hpp"\n'
        "#ifdef _WIN32\nusing Handle = void*;\n#else\nusing Handle = int;\n#endif\n"),
    "velarix_agent/platform/file.cpp": (
        "#include <cstdlib>\n#include <filesystem>\n"
        'bool seen() { return std::filesystem::exists("x") && std::getenv("HOME"); }\n'),
    "velarix_agent/tools/tool.cpp": (
        '#include "velarix_agent/platform/file.hpp"\n'
        '#include "velarix_agent/tools/tool.hpp"\n'
        "#include <filesystem>\n"
        "namespace fs = std::filesystem;\n"
        "void take(const fs::path& p, std::filesystem::path q) { fs::path r = p / q; }\n"
        "// fs::exists(p) in a comment\n"
        'void fail() { throw std::filesystem::filesystem_error("x", std::error_code()); }\n'
        "int other() { return refs::exists(1) + getenv_count(); }\n"),
    "velarix_agent/connection.cpp": (
        '#include "velarix_agent/tools/tool.hpp"\n#include "velarix_agent/numbers.hpp"\n'),
}

# (what, files added or replaced, the findings expected: one text each)
CASES = [
    ("a lower layer includes a higher one",
     {"velarix_agent/tools/worse.cpp": '#include "velarix_agent/connection.hpp"\n',
      "velarix_agent/platform/worst.hpp": '#include "velarix_agent/tools/tool.hpp"\n'},
     ["velarix_agent/platform/worst.hpp:1: includes: velarix_agent/tools/tool.hpp (tools) "
      "from the lower layer platform",
      "velarix_agent/tools/worse.cpp:1: includes: velarix_agent/connection.hpp (agent) "
      "from the lower layer tools"]),
    ("a file or a header in no layer",
     {"velarix_agent/extra/thing.cpp": '#include "velarix_agent/numbers.hpp"\n',
      "velarix_agent/tools/odd.cpp": '#include "velarix_agent/extra/thing.hpp"\n'},
     ["velarix_agent/extra/thing.cpp:1: includes: the file is in no layer",
      "velarix_agent/tools/odd.cpp:1: includes: velarix_agent/extra/thing.hpp is in no layer"]),
    ("#if above the platform",
     {"velarix_agent/tools/os.cpp": "#ifdef _WIN32\n#endif\n# if defined(X)\n#elif 1\n#endif\n",
      "velarix_agent/numbers.cpp": "#ifndef NDEBUG\n#endif\n"},
     ["velarix_agent/numbers.cpp:1: #if: #ifndef NDEBUG",
      "velarix_agent/tools/os.cpp:1: #if: #ifdef _WIN32",
      "velarix_agent/tools/os.cpp:3: #if: # if defined(X)",
      "velarix_agent/tools/os.cpp:4: #if: #elif 1"]),
    ("the environment read above the platform",
     {"velarix_agent/enrollment.cpp": 'auto a = std::getenv("A");\nauto b = secure_getenv("B");\n'
                                      'auto c = GetEnvironmentVariableW(L"C", nullptr, 0);\n'},
     ["velarix_agent/enrollment.cpp:1: getenv:", "velarix_agent/enrollment.cpp:2: getenv:",
      "velarix_agent/enrollment.cpp:3: getenv:"]),
    ("std::filesystem asked above the platform",
     {"velarix_agent/tools/walk.cpp": (
         "namespace fs = std::filesystem;\nnamespace stdfs = std::filesystem;\n"
         "bool a(const fs::path& p) { return std::filesystem::exists(p); }\n"
         "void b(const fs::path& p) { for (auto& e : fs::directory_iterator(p)) (void)e; }\n"
         "void c(const fs::path& p) { stdfs::remove(p); }\n"
         "using namespace std::filesystem;\n")},
     ["velarix_agent/tools/walk.cpp:3: filesystem: bool a(",
      "velarix_agent/tools/walk.cpp:4: filesystem: void b(",
      "velarix_agent/tools/walk.cpp:5: filesystem: void c(",
      "velarix_agent/tools/walk.cpp:6: filesystem: using namespace std::filesystem;"]),
]


def write(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def check(root):
    r = subprocess.run([str(SCRIPT), str(root)], capture_output=True, text=True, timeout=120)
    return r.returncode, [line for line in r.stdout.splitlines() if line]


def git(root, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", *args],
                   cwd=root, check=True, capture_output=True, timeout=60)


class CheckLayers(unittest.TestCase):
    def tree(self, files):
        tmp = tempfile.TemporaryDirectory(prefix="vx-layers-")
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        write(root, {"cmake/layers.txt": TABLE, **CLEAN, **files})
        return root

    def test_clean_tree_passes(self):
        code, out = check(self.tree({}))
        self.assertEqual((code, out), (0, ["check-layers: ok (not a git checkout: formatting "
                                           "not checked)"]))

    def test_each_rule_finds_its_fault_and_nothing_else(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                code, out = check(self.tree(files))
                self.assertEqual(code, 1 if expected else 0, out)
                findings = [line for line in out if not line.startswith("check-layers: ok")]
                self.assertEqual(len(findings), len(expected), "\n".join(out))
                for line, want in zip(findings, expected):
                    self.assertTrue(line.startswith(want), f"{line!r} does not start with {want!r}")

    def test_format_covers_the_files_changed_since_main_only(self):
        root = self.tree({})
        shutil.copy(ROOT / ".clang-format", root / ".clang-format")
        badly = "int  f( ) {return 1;}\n"
        write(root, {"velarix_agent/tools/old.cpp": badly})
        git(root, "init", "-q", "-b", "main")
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", "base")
        git(root, "checkout", "-q", "-b", "work")
        base = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=root, check=True,
                              capture_output=True, text=True, timeout=60).stdout.strip()
        self.assertEqual(check(root), (0, [f"check-layers: ok (0 changed C++ files since {base})"]))
        # A new file and an uncommitted change count; the unchanged old.cpp does not.
        write(root, {
            "velarix_agent/tools/new.cpp": badly,
            "velarix_agent/tools/tool.cpp": CLEAN["velarix_agent/tools/tool.cpp"] + "int  x;\n",
            "velarix_agent/tools/neat.cpp": "int f() { return 1; }\n"})
        code, out = check(root)
        self.assertEqual(code, 1, out)
        self.assertEqual([line.split(":")[0] for line in out],
                         ["velarix_agent/tools/new.cpp", "velarix_agent/tools/tool.cpp"])
        self.assertIn("format: clang-format would change it", out[0])
        # Compared with a branch that does not exist: formatting is left out, said so.
        env = dict(os.environ, VX_LAYERS_BASE="no-such-branch")
        r = subprocess.run([str(SCRIPT), str(root)], capture_output=True, text=True, env=env,
                           timeout=120)
        self.assertEqual((r.returncode, r.stdout.strip()),
                         (0, "check-layers: ok (no no-such-branch to compare with: "
                             "formatting not checked)"))


if __name__ == "__main__":
    unittest.main()
