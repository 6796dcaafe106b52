"""The packages as a user gets them: installed into a staging tree, unpacked
from the .deb files, checked by lintian, installed with apt, and the Windows
zip as it is unpacked. scripts/package.sh makes them all first."""

import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import zipfile

import pytest

import programs

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGES = os.path.join(ROOT, "build", "packages")
LINE = re.compile(rf"{re.escape(programs.TOTAL)} -?[0-9]+\n")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(parsum VERSION ([0-9.]+)", f.read()).group(1)


VERSION = project_version()
# The packages' version: VERSION at its release tag, a snapshot of it after.
PACKAGE_VERSION = re.escape(VERSION) + r"(\+git\d{8}\.\d{6}\.[0-9a-f]+)?"

# program, its build, its Debian architecture, its ELF machine as `file` names it
PROGRAMS = [
    ("parsum64", "parsum64", "amd64", "x86-64"),
    ("parsum32", "parsum32", "i386", "Intel 80386"),
]
PROGRAM_IDS = [p[0] for p in PROGRAMS]


def deb_path(program, arch, folder=PACKAGES):
    """The one package of program in folder: its version is VERSION, or a
    snapshot of it (VERSION+git<date>.<time>.<commit>) off a release tag."""
    found = glob.glob(os.path.join(folder, f"{program}_{VERSION}*_{arch}.deb"))
    assert len(found) == 1, f"{program}'s packages in {folder}: {found}"
    return found[0]


def deb_version(path):
    return subprocess.run(["dpkg-deb", "-f", path, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def files_of(program):
    """What each package and each install holds, under the prefix."""
    return {f"bin/{program}", f"share/man/man1/{program}.1.gz", f"share/doc/{program}/README.md",
            f"share/doc/{program}/copyright", f"share/doc/{program}/changelog.gz"}


def run_program(path):
    done = subprocess.run([path], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OMP_NUM_THREADS": "2"})
    assert done.returncode == 0, done
    assert LINE.fullmatch(done.stdout), done.stdout
    assert done.stderr == ""


@pytest.fixture(scope="session", autouse=True)
def packages():
    done = subprocess.run([os.path.join(ROOT, "scripts", "package.sh")], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def tree(root):
    found = set()
    for here, _, names in os.walk(root):
        found |= {os.path.relpath(os.path.join(here, n), root) for n in names}
    return found


@pytest.mark.parametrize("program,build,arch,machine", PROGRAMS, ids=PROGRAM_IDS)
@pytest.mark.parametrize("how", ["prefix", "destdir"])
def test_installs_into_a_prefix_and_runs_from_there(tmp_path, program, build, arch, machine, how):
    env = dict(os.environ)
    if how == "prefix":
        prefix, root = tmp_path / "usr", tmp_path / "usr"
    else:
        prefix, root = "/usr/local", tmp_path / "usr" / "local"
        env["DESTDIR"] = str(tmp_path)
    done = subprocess.run(["cmake", "--install", os.path.join(ROOT, "build", build), "--prefix", str(prefix)],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert tree(tmp_path) == {os.path.relpath(os.path.join(root, f), tmp_path) for f in files_of(program)}
    assert os.access(root / "bin" / program, os.X_OK)
    run_program(str(root / "bin" / program))


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("program,build,arch,machine", PROGRAMS, ids=PROGRAM_IDS)
def test_deb_says_what_it_is_and_what_it_needs(program, build, arch, machine):
    fields = dict(re.findall(r"^ ?([A-Za-z-]+): (.*)$", dpkg_deb("-f", deb_path(program, arch)), re.M))
    assert fields["Package"] == program
    assert re.fullmatch(PACKAGE_VERSION, fields["Version"]), fields["Version"]
    assert fields["Architecture"] == arch
    assert fields["Section"] == "utils" and fields["Priority"] == "optional"
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"])
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    # The OpenMP runtime and the C library of the package's own architecture,
    # not the multilib copies an amd64 machine builds the i386 program with.
    assert "libgomp1" in depends and "libc6" in depends, depends
    assert not [d for d in depends if d.startswith("lib32")], depends
    description = dpkg_deb("-f", deb_path(program, arch), "Description")
    assert description.splitlines()[0] == "parallel 64-bit integer sum benchmark"
    assert f"This package holds {program}" in description


@pytest.mark.parametrize("program,build,arch,machine", PROGRAMS, ids=PROGRAM_IDS)
def test_deb_holds_its_files_owned_by_root(program, build, arch, machine):
    listing = {}
    for line in dpkg_deb("-c", deb_path(program, arch)).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        listing[path] = (mode, owner)
    files = {p: v for p, v in listing.items() if not p.endswith("/")}
    assert set(files) == {f"./usr/{f}" for f in files_of(program)}
    assert files[f"./usr/bin/{program}"][0] == "-rwxr-xr-x"
    assert {m for p, (m, _) in files.items() if "/bin/" not in p} == {"-rw-r--r--"}
    assert {m for p, (m, _) in listing.items() if p.endswith("/")} == {"drwxr-xr-x"}
    assert {o for _, o in listing.values()} == {"root/root"}


@pytest.mark.parametrize("program,build,arch,machine", PROGRAMS, ids=PROGRAM_IDS)
def test_unpacked_deb_program_runs_stripped_on_its_real_libraries(tmp_path, program, build, arch, machine):
    deb = deb_path(program, arch)
    dpkg_deb("-x", deb, str(tmp_path))
    binary = str(tmp_path / "usr" / "bin" / program)
    described = subprocess.run(["file", "-b", binary], capture_output=True, text=True, check=True).stdout
    assert machine in described and ", stripped" in described, described
    run_program(binary)
    with gzip.open(tmp_path / "usr" / "share" / "doc" / program / "changelog.gz", "rt") as f:
        assert f.readline().startswith(f"parsum ({deb_version(deb)}) ")


@pytest.mark.parametrize("program,build,arch,machine", PROGRAMS, ids=PROGRAM_IDS)
def test_lintian_finds_no_error(program, build, arch, machine):
    done = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", deb_path(program, arch)],
                          capture_output=True, text=True)
    print(done.stdout)  # the warnings left, for the log
    assert done.returncode == 0, done.stdout + done.stderr


def man_page(program, build):
    with gzip.open(os.path.join(ROOT, "build", build, "packaging", f"{program}.1.gz"), "rt") as f:
        return f.read()


@pytest.mark.parametrize("program,build,arch,machine", PROGRAMS, ids=PROGRAM_IDS)
def test_man_page_renders_without_a_warning(tmp_path, program, build, arch, machine):
    page = tmp_path / f"{program}.1"
    page.write_text(man_page(program, build))
    groff = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True, text=True)
    assert groff.returncode == 0 and groff.stderr == "", groff.stderr
    mandoc = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", str(page)], capture_output=True, text=True)
    assert mandoc.returncode == 0 and mandoc.stdout + mandoc.stderr == "", mandoc.stdout + mandoc.stderr
    shown = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True,
                           env={"PATH": os.environ["PATH"], "MANWIDTH": "80", "MANPAGER": "cat", "LANG": "C.UTF-8"})
    assert shown.returncode == 0, shown.stderr
    text = re.sub(".\b", "", shown.stdout)
    assert text.startswith(f"{program.upper()}(1)")
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "STANDARD INPUT", "ENVIRONMENT", "EXIT STATUS",
                    "EXAMPLES", "NOTES"]:
        assert f"\n{heading}\n" in text, heading
    assert f"parsum {VERSION}" in text and "OMP_NUM_THREADS" in text


def test_the_package_folder_holds_the_packages_alone():
    assert sorted(os.listdir(PACKAGES)) == sorted([os.path.basename(deb_path(p, a)) for p, _, a, _ in PROGRAMS]
                                                  + [f"parsum-{VERSION}-windows.zip"])


def test_windows_zip_holds_both_programs_a_windows_readme_and_the_manual():
    folder = f"parsum-{VERSION}-windows/"
    with zipfile.ZipFile(os.path.join(PACKAGES, f"parsum-{VERSION}-windows.zip")) as z:
        # One folder, so that unpacking does not scatter the files.
        assert sorted(z.namelist()) == [folder + n for n in ("MANUAL.txt", "README.txt", "parsum32.exe", "parsum64.exe")]
        texts = {n: z.read(folder + n) for n in ["README.txt", "MANUAL.txt"]}
        programs = {n: z.read(folder + n) for n in ["parsum64.exe", "parsum32.exe"]}
    for name, data in texts.items():
        # Plain ASCII with CR LF line ends: no LF alone, no stray CR, no
        # backspace left of the terminal's overstrike.
        assert data.count(b"\n") > 10 and data.count(b"\n") == data.count(b"\r\n"), name
        assert data.count(b"\r") == data.count(b"\r\n") and b"\b" not in data, name
        data.decode("ascii")
    readme = texts["README.txt"].decode("ascii")
    assert f"Version {VERSION}." in readme and "set OMP_NUM_THREADS=4" in readme and "$env:OMP_NUM_THREADS" in readme
    assert "MANUAL.txt" in readme
    manual = texts["MANUAL.txt"].decode("ascii")
    assert "EXIT STATUS" in manual and "STANDARD INPUT" in manual and f"parsum {VERSION}" in manual
    # The PE header's machine field: x86-64 and i386.
    for name, machine in [("parsum64.exe", 0x8664), ("parsum32.exe", 0x14C)]:
        exe = programs[name]
        pe = int.from_bytes(exe[0x3C:0x40], "little")
        assert exe[:2] == b"MZ" and exe[pe:pe + 4] == b"PE\0\0"
        assert int.from_bytes(exe[pe + 4:pe + 6], "little") == machine, name


def test_a_build_off_a_release_tag_orders_after_the_release():
    version = deb_version(deb_path("parsum64", "amd64"))
    assert re.fullmatch(PACKAGE_VERSION, version), version
    compared = subprocess.run(["dpkg", "--compare-versions", version, "ge", VERSION])
    assert compared.returncode == 0


def installed(package):
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", package], capture_output=True, text=True)
    return done.stdout == "install ok installed"


@pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root")
@pytest.mark.parametrize("program,build,arch,machine", PROGRAMS, ids=PROGRAM_IDS)
def test_apt_installs_the_program_on_the_path_with_its_manual(program, build, arch, machine):
    if arch == "i386" and "i386" not in subprocess.run(["dpkg", "--print-foreign-architectures"],
                                                       capture_output=True, text=True).stdout.split():
        pytest.skip("the i386 architecture is not added (dpkg --add-architecture i386)")
    was_installed = installed(program)
    # Every dependency is already on the machine (scripts/test-all.sh installs
    # them), so this needs nothing from the network.
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(["apt-get", "install", "-y", "--allow-downgrades",
                           deb_path(program, arch)], capture_output=True, text=True, env=env)
    try:
        assert done.returncode == 0, done.stdout + done.stderr
        assert shutil.which(program) == f"/usr/bin/{program}"
        run_program(program)
        where = subprocess.run(["man", "-w", program], capture_output=True, text=True)
        assert where.stdout.strip() == f"/usr/share/man/man1/{program}.1.gz", where
        assert stat.S_IMODE(os.stat(f"/usr/bin/{program}").st_mode) == 0o755
    finally:
        if not was_installed:
            subprocess.run(["dpkg", "--purge", program], capture_output=True, check=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root")
def test_a_later_build_installs_over_an_earlier_one(tmp_path):
    # A clone with one commit more, a minute after this one, packed as a user
    # would: apt must take it over this checkout's package, not keep the old.
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", ROOT, str(clone)], check=True)
    then = subprocess.run(["git", "-C", str(clone), "log", "-1", "--format=%ct"], capture_output=True, text=True,
                          check=True).stdout.strip()
    later = f"@{int(then) + 60} +0000"
    subprocess.run(["git", "-C", str(clone), "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q",
                    "--allow-empty", "-m", "later"], check=True,
                   env=dict(os.environ, GIT_COMMITTER_DATE=later, GIT_AUTHOR_DATE=later))
    built = subprocess.run(["cmake", "--workflow", "--preset", "deb"], cwd=clone, capture_output=True, text=True)
    assert built.returncode == 0, built.stdout[-2000:] + built.stderr
    older, newer = deb_path("parsum64", "amd64"), deb_path("parsum64", "amd64", str(clone / "build" / "packages"))
    assert subprocess.run(["dpkg", "--compare-versions", deb_version(newer), "gt", deb_version(older)]).returncode == 0
    was_installed = installed("parsum64")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        for deb in (older, newer):
            done = subprocess.run(["apt-get", "install", "-y", "--allow-downgrades", deb], capture_output=True,
                                  text=True, env=env)
            assert done.returncode == 0, done.stdout + done.stderr
            shown = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "parsum64"], capture_output=True,
                                   text=True)
            assert shown.stdout == deb_version(deb)
    finally:
        if not was_installed:
            subprocess.run(["dpkg", "--purge", "parsum64"], capture_output=True, check=True)


def test_each_package_needs_only_its_own_tools(tmp_path):
    # A machine without mingw-w64: the Debian packages are made all the
    # same, and one line names what the zip lacks. In a clone, whose fresh
    # trees see only this PATH, so that this checkout's packages stay.
    clone = tmp_path / "clone"
    subprocess.run(["git", "clone", "-q", ROOT, str(clone)], check=True)
    tools = tmp_path / "bin"
    tools.mkdir()
    for folder in os.environ["PATH"].split(os.pathsep):
        for name in (os.listdir(folder) if os.path.isdir(folder) else []):
            if "mingw32" not in name and not (tools / name).exists():
                (tools / name).symlink_to(os.path.join(folder, name))
    done = subprocess.run(["scripts/package.sh"], cwd=clone, capture_output=True, text=True,
                          env=dict(os.environ, PATH=str(tools)))
    assert done.returncode == 1, done.stdout[-2000:] + done.stderr
    assert "package: windows left out: x86_64-w64-mingw32-g++-posix (apt-get install g++-mingw-w64-x86-64-posix " \
           "g++-mingw-w64-i686-posix) not found\n" in done.stderr, done.stderr
    made = sorted(os.listdir(clone / "build" / "packages"))
    assert [re.sub(r"_.*_", "_", name) for name in made] == ["parsum32_i386.deb", "parsum64_amd64.deb"], made
