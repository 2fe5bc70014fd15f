# Halvane update helper. Written by the app; safe to delete.
# Waits for the app to end, checks the installer's SHA-256 again, runs it silently into the install
# folder, records the outcome and, when asked, starts the app again with its previous arguments.
import datetime
import errno
import fcntl
import hashlib
import json
import os
import stat
import subprocess
import sys
import time


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "-Request":
        return 2
    with open(sys.argv[2], "r", encoding="utf-8-sig") as f:
        request = json.load(f)

    def log(message):
        # Only into a regular file at the log's path itself, never through a link planted there.
        try:
            stamp = datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S")
            descriptor = os.open(request["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW |
                                 os.O_NONBLOCK | os.O_CLOEXEC, 0o644)
            with os.fdopen(descriptor, "a", encoding="utf-8") as f:
                if stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                    f.write(stamp + " " + message.replace("\r", " ").replace("\n", " ") + "\n")
        except Exception:
            pass

    result = {"version": request.get("version", ""), "from": request.get("from", ""),
              "ok": False, "exitCode": -1, "message": "", "time": ""}
    try:
        pid = int(request["pid"])
        log("apply " + request["product"] + " " + request["from"] + " -> " + request["version"] +
            ", waiting for process " + str(pid))
        if not wait_for_exit(pid, 600.0):
            raise RuntimeError("the app did not exit within 10 minutes")

        install_root = request.get("installRoot", "")
        if install_root:
            root = install_root.rstrip("/") + "/"
            deadline = time.monotonic() + 120.0
            while True:
                running = processes_under(root)
                if not running:
                    break
                if time.monotonic() >= deadline:
                    log("still running from the install: " + running[0])
                    break
                time.sleep(0.5)

        setup = request["setup"]
        # Two windows that both close with the update pending start two helpers: one installs at a
        # time, and one that finds the installer gone after another installed this version is done.
        hold_install_lock(os.path.dirname(setup))
        if not os.path.exists(setup) and installed_by_another(request):
            log("already installed by another helper: " + request["version"])
            return relaunch(request, log)
        # One opened file is hashed, made executable and run: a link or another file put at the
        # installer's path between these steps cannot take its place.
        installer = open_installer(setup)
        digest = sha256_of(installer)
        if digest != request["sha256"]:
            raise RuntimeError("the downloaded installer changed on disk (SHA-256 " + digest + ")")

        arguments = [str(a) for a in request["arguments"]]
        log("running " + setup + " " + " ".join(arguments))
        os.fchmod(installer, 0o700)
        # Run by its descriptor, which the installer keeps open (an interpreter reads the script
        # through it); argument 0 stays the installer's path.
        completed = subprocess.run([setup] + arguments, executable="/proc/self/fd/" + str(installer),
                                   pass_fds=(installer,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, close_fds=True, shell=False)
        os.close(installer)
        result["exitCode"] = completed.returncode
        result["ok"] = completed.returncode == 0
        if not result["ok"]:
            result["message"] = ("installer exit code " + str(completed.returncode) + " (log: " +
                                 request["setupLog"] + ")")
    except Exception as error:
        result["message"] = str(error)
        log("error: " + result["message"])

    result["time"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    try:
        # Readable by the user only, whatever the umask; made new, never written through a link.
        target = request["result"]
        temporary = target + ".tmp-" + str(os.getpid())
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as f:
            json.dump(result, f, ensure_ascii=False)
        os.replace(temporary, target)
    except Exception as error:
        log("error: cannot write the result: " + str(error))
    log("result ok=" + ("True" if result["ok"] else "False") + " exit=" + str(result["exitCode"]))

    if result["ok"]:
        try:
            os.remove(request["setup"])
        except Exception:
            pass

    return relaunch(request, log)


def relaunch(request, log):
    exe = request.get("exe", "")
    if request.get("relaunch") is True and exe and os.path.isfile(exe):
        exe_arguments = [str(a) for a in request.get("exeArguments", [])]
        try:
            subprocess.Popen([exe] + exe_arguments, cwd=os.path.dirname(exe), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=True,
                             start_new_session=True, shell=False)
            log("relaunched " + exe + " " + " ".join(exe_arguments))
        except Exception as error:
            log("error: cannot relaunch: " + str(error))
    return 0


def hold_install_lock(folder):
    # An exclusive lock on the installer's folder, held until this helper ends (the descriptor is
    # not inherited by the installer or the relaunched app). Without the folder there is no lock.
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    fcntl.flock(descriptor, fcntl.LOCK_EX)


def installed_by_another(request):
    try:
        with open(request["result"], "r", encoding="utf-8-sig") as f:
            previous = json.load(f)
    except Exception:
        return False
    return isinstance(previous, dict) and previous.get("ok") is True and \
        previous.get("version") == request["version"]


def wait_for_exit(pid, seconds):
    # A process that has ended but was not reaped yet (a zombie) counts as ended.
    deadline = time.monotonic() + seconds
    while True:
        try:
            with open("/proc/" + str(pid) + "/stat", "r") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)


def processes_under(root):
    found = []
    own = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == own:
            continue
        try:
            path = os.readlink("/proc/" + name + "/exe")
        except OSError:
            continue
        if path.startswith(root):
            found.append(path)
    return found


def open_installer(path):
    # The installer itself, not a link at its path, and only a regular file (a named pipe would
    # block the open without O_NONBLOCK).
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise RuntimeError("the downloaded installer is not a regular file: " + path)
        raise RuntimeError("cannot open the downloaded installer: " + os.strerror(error.errno))
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise RuntimeError("the downloaded installer is not a regular file: " + path)
    os.set_blocking(descriptor, True)
    return descriptor


def sha256_of(descriptor):
    digest = hashlib.sha256()
    offset = 0
    while True:
        piece = os.pread(descriptor, 1048576, offset)
        if not piece:
            break
        digest.update(piece)
        offset += len(piece)
    return digest.hexdigest()


if __name__ == "__main__":
    sys.exit(main())
