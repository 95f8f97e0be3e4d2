"""Static checks of the Terraform template tree, run by template_check_test.cpp.

Usage: check_templates.py <templates dir> <passed.json> <scratch dir>
passed.json: {"aws": [names...], "azure": [names...]}, the variables one run of the driver passes
(on the command line or in its var-file) for a system of each cloud.

Checks: every template parses; every variable a run passes is declared by some template; every
declared variable without a default gets a value from each run that uses its directory; every
var.X and local.X referenced is declared; and the remote commands keep hostile values inside
their quotes (rendered the way Terraform 0.11 interpolates, then run by sh with stand-ins).
"""
import json
import os
import re
import subprocess
import sys

import hcl

root, passed_file, scratch = sys.argv[1:4]
scratch = os.path.abspath(scratch)
passed = {k: set(v) for k, v in json.load(open(passed_file)).items()}
failures = []

DIRS = {  # directory -> the clouds whose runs use it
    "aws": ["aws"], "azure": ["azure"], "azure/public_ip": ["azure"],
    "azure/aad_login_extension": ["azure"], "zul": ["aws", "azure"],
    "brisel-3": ["aws", "azure"], "storage": ["aws", "azure"], "proxy": ["aws", "azure"],
}

declared_anywhere = set()
parsed = {}
for d, clouds in DIRS.items():
    files = {}
    for name in ("main.tf", "variables.tf", "versions.tf"):
        path = os.path.join(root, d, name)
        try:
            files[name] = hcl.load(open(path))
        except Exception as e:  # noqa: BLE001 - any parse failure is a finding
            failures.append(f"{d}/{name}: does not parse: {e}")
            files[name] = {}
    parsed[d] = files
    if files["versions.tf"].get("terraform", {}).get("required_version") != "~> 0.11":
        failures.append(f"{d}/versions.tf: not pinned to ~> 0.11")
    variables = files["variables.tf"].get("variable", {})
    declared_anywhere |= set(variables)
    for v, body in variables.items():
        if "default" in (body or {}):
            failures.append(f"{d}: variable {v} has a default")
            continue
        for cloud in clouds:
            if v not in passed[cloud]:
                failures.append(f"{d}: variable {v} gets no value from a {cloud} run")
    text = open(os.path.join(root, d, "main.tf")).read()
    for v in set(re.findall(r"\bvar\.([A-Za-z0-9_]+)", text)) - set(variables):
        failures.append(f"{d}/main.tf: var.{v} is not declared")
    local_names = set()
    for block in files["main.tf"].get("locals", [{}]) if isinstance(
            files["main.tf"].get("locals"), list) else [files["main.tf"].get("locals", {})]:
        local_names |= set(block)
    for v in set(re.findall(r"\blocal\.([A-Za-z0-9_]+)", text)) - local_names:
        failures.append(f"{d}/main.tf: local.{v} is not declared")

for cloud, names in passed.items():
    for v in sorted(names - declared_anywhere):
        failures.append(f"a {cloud} run passes {v}, which no template declares")


def hil_unescape(s):
    return re.sub(r'\\(.)', r'\1', s)


def render(text, variables, locals_):
    """Interpolates the forms the templates use: var.X, local.X and replace(var.X, "a", "b")."""
    def expr(m):
        e = m.group(1).strip()
        r = re.fullmatch(r'replace\((var|local)\.(\w+),\s*"((?:[^"\\]|\\.)*)",\s*"((?:[^"\\]|\\.)*)"\)', e)
        if r:
            base = variables[r.group(2)] if r.group(1) == "var" else render(locals_[r.group(2)], variables, locals_)
            return base.replace(hil_unescape(r.group(3)), hil_unescape(r.group(4)))
        r = re.fullmatch(r"var\.(\w+)", e)
        if r:
            return variables[r.group(1)]
        r = re.fullmatch(r"local\.(\w+)", e)
        if r:
            return render(locals_[r.group(1)], variables, locals_)
        raise ValueError("unsupported interpolation " + e)
    return re.sub(r"\$\{((?:[^{}]|\{[^}]*\})*)\}", expr, text)


def inline_commands(d):
    main = parsed[d]["main.tf"]
    resource = next(iter(main["resource"]["null_resource"].values()))
    provisioners = resource["provisioner"]
    out = []
    for p in provisioners if isinstance(provisioners, list) else [provisioners]:
        if "remote-exec" in p:
            out += p["remote-exec"]["inline"]
    return out, main.get("locals", {})


# A shell where sudo runs its command in the scratch tree: /etc paths are redirected there and
# htpasswd records its arguments one per line.
STUBS = f'''
etc="{scratch}/etc"
htpasswd() {{ for a in "$@"; do printf '%s\\n' "$a"; done >>"{scratch}/htpasswd.args"; }}
tee() {{ shift; for f in "$@"; do command tee -a "$etc${{f#/etc}}" >/dev/null; done; }}
mkdir() {{ shift; for f in "$@"; do command mkdir -p "$etc${{f#/etc}}"; done; }}
sudo() {{ "$@"; }}
'''

hostile = "'; touch " + scratch + "/pwned; '"


def run_commands(commands):
    script = STUBS + "\n".join(commands)
    subprocess.run(["/bin/sh", "-c", script], cwd=scratch, check=False)


os.makedirs(os.path.join(scratch, "etc", "zul"), exist_ok=True)
cmds, locals_ = inline_commands("zul")
values = {"user_name": "ubuntu", "zul_username": "o'brien", "zul_password": hostile}
run_commands([render(c, values, locals_) for c in cmds if "htpasswd -" in c])
if os.path.exists(os.path.join(scratch, "pwned")):
    failures.append("zul: the password broke out of its quotes")
args = open(os.path.join(scratch, "htpasswd.args")).read().splitlines() if os.path.exists(
    os.path.join(scratch, "htpasswd.args")) else []
if args != ["-cbB", "/etc/zul/config/htpasswd", "o'brien", hostile]:
    failures.append(f"zul: htpasswd got {args}")

cmds, locals_ = inline_commands("proxy")
for product, https, expect in [
        ("zul", "", {"environment": 3, "zul/EnvironmentFile.conf": 3}),
        ("storage", "http://h:1", {"environment": 4}),
        ("brisel-3", "", {"environment": 3, "brisel-3/EnvironmentFile.conf": 3})]:
    subprocess.run(["rm", "-rf", os.path.join(scratch, "etc")], check=True)
    os.makedirs(os.path.join(scratch, "etc"))
    values = {"no_proxy": "localhost,127.0.0.1", "http_proxy": "http://u:p'w@proxy:3128",
              "https_proxy": https, "proxy_java_opts": hostile, "product": product}
    run_commands([render(c, values, locals_) for c in cmds])
    if os.path.exists(os.path.join(scratch, "pwned")):
        failures.append("proxy: a value broke out of its quotes")
    for f in ["environment", "zul/EnvironmentFile.conf", "brisel-3/EnvironmentFile.conf"]:
        path = os.path.join(scratch, "etc", f)
        got = open(path).read().splitlines() if os.path.exists(path) else []
        if len(got) != expect.get(f, 0):
            failures.append(f"proxy {product}: {f} has {got}")
        elif got:
            want = ["no_proxy=localhost,127.0.0.1", "http_proxy=http://u:p'w@proxy:3128"]
            if https:
                want.append("https_proxy=" + https)
            want.append("JAVA_OPTS=" + hostile)
            if got != want:
                failures.append(f"proxy {product}: {f} has {got}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
