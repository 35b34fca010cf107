"""Start-up of the real binary: command-line refusals with the usage text,
-h and -V answered alone, refusal of a target that is its own listening socket, the listening socket,
the log file and its echo on standard output, and what --tls loads (the CA it keeps, or refuses)."""
import functools
import os
import socket
import subprocess
import tempfile
import unittest

import harness
from harness import (LOOPBACK, QORVAND, ListeningServer, Qorvand, Run, free_port, is_listening, own_interface_address,
                     read_text, tls_built, wait_until)

# The usage text's every line is the option parser's unit test's to check; here, that the program prints it:
# its first line names the program as it was started, and a refusal prints the same text as -h with the
# reason after that first line.
HEADER = f"{QORVAND}: TCP connection logger\n"


@functools.cache
def help_answer():
    result = subprocess.run([QORVAND, "-h"], capture_output=True, text=True, timeout=10 * harness.SLOWDOWN)
    return result.returncode, result.stdout


def usage(error):
    _, help_text = help_answer()
    return f"{HEADER}{error}\n{help_text.removeprefix(HEADER)}"


def sha256_fingerprint(pem_path):
    """The certificate's SHA-256 fingerprint as the openssl tool shows it: AB:CD:..."""
    shown = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem_path],
                           capture_output=True, text=True, check=True, timeout=30).stdout
    return shown.strip().split("=", 1)[1]


class RefusedCommandLines(harness.QorvandTestCase):
    def assert_refused(self, args, stderr_text, port=None):
        with Run(args) as run:
            status = run.exit_status()
            self.assertEqual(status, 1, f"{args}: still running or wrong status; stderr {run.stderr()!r}")
            self.assertEqual(run.stderr(), stderr_text)
            self.assertEqual(run.stdout(), "")
            # Refused before the log is opened: no default log file appears.
            self.assertFalse(os.path.exists(os.path.join(run.cwd, "qorvand.log")))
            if port is not None:
                self.assertFalse(is_listening(port))

    def test_bad_command_lines_print_the_usage_text(self):
        cases = [
            ([], "Missing required parameter --target"),
            (["-z", "10.1.2.3"], "Unknown option -z"),
            (["--target"], "Missing parameter to --target option"),
            (["10.1.2.3", "1", "2", "3"], "Too many parameters"),
            (["999.1.1.1"], "Invalid IP address parameter 999.1.1.1"),
            (["10.1.2.3", "abc"], "Invalid integer parameter abc"),
            (["-h", "-z"], "Unknown option -z"),
            (["--version", "10.1.2.3", "1", "2", "3"], "Too many parameters"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.assert_refused(args, usage(error))

    def test_target_that_is_the_own_listening_socket(self):
        port = free_port()
        cases = [
            ["127.0.0.1"],
            ["-l", "-1", "127.0.0.1"],
            ["-p", "-1", "-l", "-1", "127.0.0.1"],
            ["-l", "-1", "127.0.0.1", str(port)],
            ["127.0.0.5", str(port), str(port)],
            ["0.0.0.0", str(port), str(port)],
            ["127.0.0.1", str(port), str(port + 65536)],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assert_refused(args, "Can't listen on target socket\n", port)

    def test_port_taken(self):
        with ListeningServer() as taken:
            for listen_port in (taken.port, taken.port + 65536):
                with self.subTest(listen_port=listen_port):
                    self.assert_refused(["127.0.0.1", "25", str(listen_port)],
                                        f"Can't listen on port {taken.port}: Address already in use\n")

    def test_tls_options_that_cannot_be_used(self):
        port = free_port()
        missing = "/missing/folder/x.pem"
        if tls_built():
            cases = [
                (["--cert", "x.pem", "10.1.2.3"], "--cert needs --tls\n"),
                (["10.1.2.3", "--verify"], "--verify needs --tls\n"),
                (["-c", "x.pem", "--keylog", "keys.log", "10.1.2.3"], "--cert needs --tls\n"),
                (["--keylog", "keys.log", "10.1.2.3"], "--keylog needs --tls\n"),
                (["-s", "--cert", missing, "127.0.0.1", "25", str(port)],
                 f"Can't read {missing}: No such file or directory\n"),
                (["--tls", "--keylog", missing, "127.0.0.1", "25", str(port)],
                 f"Can't open key log file {missing}: No such file or directory\n"),
            ]
        else:
            cases = [
                (["--tls", "10.1.2.3"], "qorvand was built without TLS: --tls is not available\n"),
                # A log file named -s is no option; -c is.
                (["-f", "-s", "-c", "x.pem", "10.1.2.3"], "qorvand was built without TLS: -c is not available\n"),
                (["10.1.2.3", "--keylog", "keys.log"], "qorvand was built without TLS: --keylog is not available\n"),
            ]
        for args, refusal in cases:
            with self.subTest(args=args):
                self.assert_refused(args, refusal, port)

    def test_log_file_in_a_missing_folder(self):
        port = free_port()
        with tempfile.TemporaryDirectory(prefix="qorvand-startup-") as folder:
            path = os.path.join(folder, "missing", "qorvand.log")
            self.assert_refused(["-f", path, "127.0.0.1", "25", str(port)],
                                f"Can't open log file {path}: No such file or directory\n", port)


class TlsStartUp(harness.QorvandTestCase):
    def start(self, folder):
        """qorvand --tls started in folder: its standard error once it listens, or its refusal."""
        port = free_port()
        with Run(["--tls", "127.0.0.1", "25", str(port)], cwd=folder) as run:
            wait_until(lambda: is_listening(port, run.pid) or not run.running())
            return run.running(), run.stderr()

    def test_the_default_ca_is_made_once_for_its_owner_and_named_with_its_fingerprint(self):
        if not tls_built():
            self.skipTest("built without TLS")
        with tempfile.TemporaryDirectory(prefix="qorvand-tls-") as folder:
            ca_path = os.path.join(folder, "qorvand-ca.pem")
            first, second = self.start(folder), self.start(folder)
            fingerprint = sha256_fingerprint(ca_path)
            self.assertEqual(first, (True, "TLS: signing with the CA in qorvand-ca.pem (created now), "
                                           f"SHA-256 fingerprint {fingerprint}\n"))
            self.assertEqual(second, (True, f"TLS: signing with the CA in qorvand-ca.pem, "
                                            f"SHA-256 fingerprint {fingerprint}\n"))
            self.assertEqual(os.stat(ca_path).st_mode & 0o777, 0o600)
            # A CA that signs certificates, and its key beside it.
            text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", ca_path], capture_output=True,
                                  text=True, check=True, timeout=30).stdout
            self.assertRegex(text, r"Basic Constraints: critical\s+CA:TRUE")
            self.assertRegex(text, r"Key Usage: critical\s+Certificate Sign")
            self.assertIn("-----BEGIN PRIVATE KEY-----", read_text(ca_path))

            os.chmod(ca_path, 0o640)
            self.assertEqual(self.start(folder), (False, "qorvand-ca.pem holds the CA's private key, and others may "
                                                         "read or write it: chmod 600 qorvand-ca.pem, or delete it to "
                                                         "make a new CA\n"))


class AnsweredAlone(harness.QorvandTestCase):
    def test_help_and_version_on_standard_output_with_status_0(self):
        # CTest passes the version that CMake's project() sets.
        version = os.environ.get("QORVAND_VERSION")
        self.assertIsNotNone(version, "QORVAND_VERSION is not set")
        status, help_text = help_answer()
        self.assertEqual(status, 0)
        self.assertTrue(help_text.startswith(HEADER + "\nUsage:\n"), help_text)
        cases = [
            (["-h"], help_text),
            # Its own listener, and a log in a missing folder: neither is looked at.
            (["--help", "-f", "/missing/folder/x.log", "127.0.0.1"], help_text),
            (["-V"], f"qorvand {version}\n"),
            (["10.0.0.5", "--version", "2525"], f"qorvand {version}\n"),
            (["/V", "-h"], help_text),
        ]
        for args, answer in cases:
            with self.subTest(args=args), Run(args) as run:
                self.assertEqual(run.exit_status(), 0, run.stderr())
                self.assertEqual(run.stdout(), answer)
                self.assertEqual(run.stderr(), "")
                self.assertFalse(os.path.exists(os.path.join(run.cwd, "qorvand.log")))

    def test_an_answer_that_cannot_be_written_fails(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([QORVAND, "--version"], stdout=full, stderr=subprocess.PIPE,
                                    timeout=10 * harness.SLOWDOWN)
        self.assertEqual((result.returncode, result.stderr), (1, b"Can't write to standard output\n"))


class Listening(harness.QorvandTestCase):
    def test_loopback_target_on_another_port_runs(self):
        port = free_port()
        with Run(["127.0.0.1", "25", str(port)]) as run:
            self.assertTrue(wait_until(lambda: read_text(os.path.join(run.cwd, "qorvand.log")) == "Listening...\n"),
                            run.stderr())
            self.assertTrue(run.running())
            self.assertTrue(is_listening(port))

    def test_default_log_file_is_truncated_and_echoed(self):
        port = free_port()
        with tempfile.TemporaryDirectory(prefix="qorvand-startup-") as folder:
            log_path = os.path.join(folder, "qorvand.log")
            with open(log_path, "w") as old:
                old.write("a line of an earlier run\n" * 100)
            with Run(["127.0.0.1", "25", str(port)], cwd=folder) as run:
                self.assertTrue(wait_until(lambda: read_text(log_path) == "Listening...\n"), run.stderr())
                self.assertTrue(wait_until(lambda: run.stdout() == "Listening...\n"))

    def test_incoming_line_names_the_client(self):
        with ListeningServer() as server, \
                tempfile.NamedTemporaryFile(prefix="qorvand-stdout-") as stdout, \
                Qorvand(server.port, stdout=stdout) as relay:
            with relay.connect() as client:
                client_port = client.getsockname()[1]
                accepted = server.accept()
                accepted.close()
                incoming = f"Incoming: 127.0.0.1:{client_port} -> 0.0.0.0:{relay.listen_port}"
                self.assertTrue(relay.wait_for_log("Outgoing: "), relay.log())
            lines = relay.log_lines()
            self.assertEqual(lines[:3], ["Listening...", incoming, "Connection received"])
            self.assertTrue(relay.log().startswith("Listening...\n"))

            # Every line of the file is echoed on standard output once.
            self.assertTrue(wait_until(lambda: read_text(stdout.name) == relay.log()),
                            f"log {relay.log()!r} stdout {read_text(stdout.name)!r}")

    def test_a_port_chosen_by_the_system_is_reported(self):
        for requested in ("0", "65536"):
            with self.subTest(port=requested), ListeningServer() as server, Run(["127.0.0.1", str(server.port),
                                                                                  requested]) as run:
                self.assertTrue(wait_until(lambda: "Listening on port " in run.stderr()), run.stderr())
                port = int(run.stderr().split("Listening on port ")[1].split(",")[0])
                self.assertTrue(is_listening(port))
                with socket.create_connection((LOOPBACK, port)) as client:
                    incoming = f"Incoming: 127.0.0.1:{client.getsockname()[1]} -> 0.0.0.0:{port}"
                    log_path = os.path.join(run.cwd, "qorvand.log")
                    self.assertTrue(wait_until(lambda: incoming in read_text(log_path)), read_text(log_path))

    def test_bind_to_loopback_only(self):
        other = own_interface_address()
        if other is None:
            self.skipTest("no local address besides loopback")
        with ListeningServer() as server, Qorvand(server.port, extra_args=["-b", "127.0.0.1"]) as relay:
            with relay.connect():
                server.accept().close()
                self.assertTrue(relay.wait_for_log(f"-> 127.0.0.1:{relay.listen_port}\n"), relay.log())
            with socket.socket() as elsewhere:
                elsewhere.settimeout(5)
                self.assertNotEqual(elsewhere.connect_ex((other, relay.listen_port)), 0,
                                    f"accepted on {other} although bound to 127.0.0.1")

    def test_log_on_standard_output_alone(self):
        with ListeningServer() as server, \
                tempfile.NamedTemporaryFile(prefix="qorvand-stdout-") as stdout, \
                Qorvand(server.port, stdout=stdout, log_to_stdout=True) as relay:
            self.assertTrue(wait_until(lambda: read_text(stdout.name) == "Listening...\n"), relay.stderr())
            with relay.connect() as client:
                client_port = client.getsockname()[1]
                server.accept().close()
                self.assertTrue(wait_until(lambda: "Outgoing: " in read_text(stdout.name)), read_text(stdout.name))
            lines = read_text(stdout.name).splitlines()
            self.assertEqual(lines[:3], ["Listening...",
                                         f"Incoming: 127.0.0.1:{client_port} -> 0.0.0.0:{relay.listen_port}",
                                         "Connection received"])
            self.assertEqual(lines.count("Listening..."), 1)
            self.assertEqual(len([line for line in lines if line.startswith("Incoming: ")]), 1)
            self.assertEqual(len([line for line in lines if line.startswith("Outgoing: ")]), 1)
            self.assertEqual(os.listdir(relay.folder.name), ["stderr.txt"])


if __name__ == "__main__":
    unittest.main()
