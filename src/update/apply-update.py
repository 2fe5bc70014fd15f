# Halvane update helper. Written by the app; safe to delete.
# Waits for the app to end, checks the installer's SHA-256 again, runs it silently into the install
# folder, records the outcome and, when asked, starts the app again with its previous arguments.
import datetime
import fcntl
import hashlib
import json
import os
import subprocess
import sys
import time


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "-Request":
        return 2
    with open(sys.argv[2], "r", encoding="utf-8-sig") as f:
        request = json.load(f)

    def log(message):
        try:
            stamp = datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S")
            with open(request["log"], "a", encoding="utf-8") as f:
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
        digest = sha256_of(setup)
        if digest != request["sha256"]:
            raise RuntimeError("the downloaded installer changed on disk (SHA-256 " + digest + ")")

        arguments = [str(a) for a in request["arguments"]]
        log("running " + setup + " " + " ".join(arguments))
        os.chmod(setup, 0o700)
        completed = subprocess.run([setup] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, close_fds=True, shell=False)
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
        target = request["result"]
        temporary = target + ".tmp-" + str(os.getpid())
        with open(temporary, "w", encoding="utf-8") as f:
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


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(1048576)
            if not piece:
                break
            digest.update(piece)
    return digest.hexdigest()


if __name__ == "__main__":
    sys.exit(main())
