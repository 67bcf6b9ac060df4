"""The wheel's build backend: runs CMake and packs the module into a wheel.

The module is one native extension built by CMake, so the backend needs no
setuptools: it configures an optimised build of the module alone, builds it,
and writes the wheel (a zip with a dist-info folder) itself. It depends on
nothing outside the standard library, so the same backend serves
`pip install --no-build-isolation .` with Debian's pip and the ordinary
isolated build elsewhere.

The module uses only CPython's limited API of 3.11, so the wheel is tagged
`cp311-abi3` and serves every CPython from 3.11 on.

Settings (environment): KW_WHEEL_BUILD_DIR (the CMake build folder, default
build/wheel under the source folder), KW_WHEEL_JOBS (parallel compiles,
default: as many as the processors this process may run on and the memory
the machine has free allow, see _default_jobs).
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_NAME = "knotwarden"
_TAG = "cp311-abi3"
_SUMMARY = "An embedded property-graph database with a Gremlin-style traversal dialect"


def _version():
    with open(os.path.join(_ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"project\(\s*knotwarden\s+VERSION\s+([0-9][0-9A-Za-z.]*)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt does not name the project's VERSION")
    return match.group(1)


def _platform_tag():
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _dist_info():
    return f"{_NAME}-{_version()}.dist-info"


def _metadata():
    readme = ""
    path = os.path.join(_ROOT, "README.md")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            readme = f.read()
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {_NAME}\n"
        f"Version: {_version()}\n"
        f"Summary: {_SUMMARY}\n"
        "Requires-Python: >=3.11\n"
        "Description-Content-Type: text/markdown\n"
        "\n" + readme
    )


def _wheel_file():
    return (
        "Wheel-Version: 1.0\n"
        "Generator: knotwarden_build\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {_TAG}-{_platform_tag()}\n"
    )


def _write_dist_info(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(folder, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    with open(os.path.join(folder, "top_level.txt"), "w", encoding="utf-8") as f:
        f.write(f"{_NAME}\n")


# What one optimised unity-batch compile of the module takes at its peak,
# rounded up: nine of them at once have taken 5.5 GB.
_BYTES_PER_JOB = 1 << 30


def _allowed_processors():
    # A container or `taskset` may allow fewer processors than the machine
    # has; os.cpu_count() counts the machine's.
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _available_memory():
    """Bytes the machine can give a build now, or None when unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def _default_jobs():
    jobs = _allowed_processors()
    memory = _available_memory()
    if memory is not None:
        jobs = min(jobs, memory // _BYTES_PER_JOB)
    return max(1, jobs)


def _build_module():
    build_dir = os.environ.get("KW_WHEEL_BUILD_DIR") or os.path.join(_ROOT, "build", "wheel")
    jobs = os.environ.get("KW_WHEEL_JOBS") or str(_default_jobs())
    configure = [
        "cmake", "-S", _ROOT, "-B", build_dir,
        "-DCMAKE_BUILD_TYPE=Release",
        "-DKW_SANITIZE=OFF", "-DKW_BUILD_TESTS=OFF", "-DKW_BUILD_BENCH=OFF",
        "-DKW_PYTHON_TESTING=OFF", "-DKW_UNITY=ON", "-DKW_UNITY_BATCH=auto",
        f"-DPython3_EXECUTABLE={sys.executable}",
    ]
    if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", build_dir, "--target", "kw_python_module", "-j", jobs],
                   check=True, stdout=sys.stderr)
    return os.path.join(build_dir, "python", f"{_NAME}.abi3.so")


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _wheel_members(module_path):
    with open(module_path, "rb") as f:
        module = f.read()
    with open(os.path.join(_ROOT, "src", "knotwarden", "python", "knotwarden.pyi"), "rb") as f:
        stub = f.read()
    info = _dist_info()
    return [
        (f"{_NAME}.abi3.so", module, 0o755),
        # Type checkers read a stub beside a single-file module; the stub-only
        # package with its py.typed marker is the form that every checker takes
        # from site-packages.
        (f"{_NAME}.pyi", stub, 0o644),
        (f"{_NAME}-stubs/__init__.pyi", stub, 0o644),
        (f"{_NAME}-stubs/py.typed", b"", 0o644),
        (f"{info}/METADATA", _metadata().encode(), 0o644),
        (f"{info}/WHEEL", _wheel_file().encode(), 0o644),
        (f"{info}/top_level.txt", f"{_NAME}\n".encode(), 0o644),
    ]


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    _write_dist_info(os.path.join(metadata_directory, _dist_info()))
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    members = _wheel_members(_build_module())
    name = f"{_NAME}-{_version()}-{_TAG}-{_platform_tag()}.whl"
    os.makedirs(wheel_directory, exist_ok=True)
    record = [_record_line(path, data) for path, data, _ in members]
    record_name = f"{_dist_info()}/RECORD"
    record.append(f"{record_name},,")
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data, mode in members + [(record_name, ("\n".join(record) + "\n").encode(), 0o644)]:
            entry = zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0))
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(entry, data)
    return name


def _source_files():
    try:
        listed = subprocess.run(["git", "-C", _ROOT, "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode().split("\0")
        return [p for p in listed if p and os.path.isfile(os.path.join(_ROOT, p))]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, dirs, files in os.walk(_ROOT):
            rel = os.path.relpath(folder, _ROOT)
            dirs[:] = [d for d in dirs if not (rel == "." and d in ("build", ".git"))]
            found += [os.path.normpath(os.path.join(rel, f)) for f in files]
        return found


def build_sdist(sdist_directory, config_settings=None):
    base = f"{_NAME}-{_version()}"
    name = f"{base}.tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in sorted(_source_files()):
            tar.add(os.path.join(_ROOT, path), arcname=f"{base}/{path}", recursive=False)
        pkg_info = _metadata().encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(pkg_info)
        tar.addfile(entry, io.BytesIO(pkg_info))
    return name
