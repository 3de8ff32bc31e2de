#!/usr/bin/env python3
"""The text side of scripts/platform-test.sh: reads the blocks of
docs/platform.md that an integrator copies into a platform (each fenced block
right after a `<!-- platform-test: NAME -->` line), and composes from them,
and from a stock platform's DSC and FDF, what one case of the platform test
builds. Nothing here invents a line docs/platform.md shows: the DSC and FDF lines,
the rules, the a priori lines, the debug-print provider and the consumer's
INF lines and C code are docs/platform.md's text, put where docs/platform.md says.

  platform_test.py check DOC
      every block the test builds is there, once, and closed
  platform_test.py compose DOC --machine IA32|X64 --form FORM --stock DIR
                   --workspace DIR --consumer C --expected C --source-root DIR
      writes the case's OvmfPkg/<platform>.dsc and .fdf into the workspace
      (an overlay of the stock tree, which stays as it is) and the platform
      modules docs/platform.md names (provider, consumers) under it
"""
import argparse
import pathlib
import re
import sys

MARK = re.compile(r"^<!-- platform-test: ([a-z0-9-]+) -->$")

# What the test builds from docs/platform.md, by block name.
BLOCKS = {
    "dsc-module-ia32": "the module in a platform whose PEI runs in IA-32",
    "dsc-module-x64": "the module in a platform whose PEI runs in X64",
    "fdf-pe32": "the module as its PE32 image, with the binary rule",
    "fdf-te": "the module as TE made by the platform's tools, with its rule",
    "fdf-sec-te": "the package's TE section, with its rule",
    "fdf-apriori": "the a priori lines, in the platform's own list",
    "provider-inf": "the debug-print provider's INF",
    "provider-c": "the debug-print provider's source",
    "dsc-provider": "the provider's DSC line",
    "fdf-provider": "the provider's FDF lines",
    "dsc-producer": "the sample producer's DSC line",
    "fdf-producer": "the sample producer's FDF line",
    "consumer-inf": "a C consumer's INF lines",
    "consumer-c": "a C consumer's source",
}

FORMS = {
    "pe32": ("fdf-pe32", False),
    "te": ("fdf-te", False),
    "sec-te": ("fdf-sec-te", False),
    "apriori-pe32": ("fdf-pe32", True),
    "apriori-te": ("fdf-te", True),
}

PLATFORMS = {"IA32": "OvmfPkgIa32", "X64": "OvmfPkgX64"}

# The test's own consumer after permanent memory (the one before memory is the
# module docs/platform.md's a priori list names).
LATE_CONSUMER = "PlatformPkg/ZelkConsumerAfterMemoryPei/ZelkConsumerAfterMemoryPei.inf"


class DocError(Exception):
    pass


def read_blocks(doc):
    lines = pathlib.Path(doc).read_text().split("\n")
    found = {}
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i].strip())
        if m:
            name = m.group(1)
            if name not in BLOCKS:
                raise DocError(f"{doc}:{i + 1}: unknown block name {name}")
            if name in found:
                raise DocError(f"{doc}:{i + 1}: block {name} given twice")
            if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
                raise DocError(f"{doc}:{i + 1}: no fenced block after the mark of {name}")
            j = i + 2
            body = []
            while j < len(lines) and not lines[j].startswith("```"):
                body.append(lines[j])
                j += 1
            if j == len(lines):
                raise DocError(f"{doc}:{i + 2}: block {name} is not closed")
            found[name] = "\n".join(body) + "\n"
            i = j
        i += 1
    missing = [n for n in BLOCKS if n not in found]
    if missing:
        raise DocError(f"{doc}: no block {', '.join(missing)}")
    return found


def sections(text):
    """[(header, [lines])] of a DSC, FDF or INF fragment; lines before any header under ''."""
    out = [("", [])]
    for line in text.split("\n"):
        s = line.strip()
        if re.match(r"^\[[^\]]+\]$", s):
            out.append((s, []))
        elif s and not s.startswith("#"):
            out[-1][1].append(s)
    return [(h, l) for h, l in out if h or l]


def inf_path(line):
    """The INF path an FDF `INF ...` or DSC component line names."""
    return line.split()[-1]


def fdf_inf_statements(text):
    """The INF statements of a block's [FV...] sections: (inside an APRIORI list, statement)."""
    out = []
    for header, lines in sections(text):
        if not header.startswith("[FV."):
            continue
        inside = False
        for l in lines:
            if l.startswith("APRIORI"):
                inside = True
            elif l == "}":
                inside = False
            elif l.startswith("INF"):
                out.append((inside, l))
    return out


def fdf_inf_lines(text):
    """The INF statements of the [FV...] sections of a block, outside any APRIORI list."""
    return [l for inside, l in fdf_inf_statements(text) if not inside]


def rule_sections(text):
    return [(h, l) for h, l in sections(text) if h.startswith("[Rule.")]


def for_machine(line, machine):
    """docs/platform.md writes the FDF key for a platform whose PEI runs in IA-32
    and says that one whose PEI runs in X64 names X64 instead."""
    return line.replace("$(TOOL_CHAIN_TAG)_IA32 ", f"$(TOOL_CHAIN_TAG)_{machine} ")


def compose_dsc(stock, blocks, machine, consumers):
    text = stock
    # The stock tree lacks the crypto library's sources (a submodule): every
    # module that would link it links the null instance instead.
    text = re.sub(r"(BaseCryptLib\|)CryptoPkg/Library/BaseCryptLib/\w+\.inf",
                  r"\1CryptoPkg/Library/BaseCryptLibNull/BaseCryptLibNull.inf", text)
    lines = []
    for name in (f"dsc-module-{machine.lower()}", "dsc-provider", "dsc-producer"):
        for header, body in sections(blocks[name]):
            if name.startswith("dsc-module") and header != f"[Components.{machine}]":
                raise DocError(f"block {name} is not a [Components.{machine}] section")
            lines += body
    lines += consumers
    return text.rstrip("\n") + f"\n\n[Components.{machine}]\n" + "".join(f"  {l}\n" for l in lines)


def compose_fdf(stock, blocks, machine, form, early_consumer):
    block_name, apriori = FORMS[form]
    form_block = blocks[block_name]
    module_lines = [for_machine(l, machine) for l in fdf_inf_lines(form_block)]
    if len(module_lines) != 1 or "ZelkPkg/ZelkLumPei/ZelkLumPei.inf" not in module_lines[0]:
        raise DocError(f"block {block_name} does not give one INF line of the module")
    provider = [l for l in fdf_inf_lines(blocks["fdf-provider"]) if "ZelkPkg/ZelkLumPei/" not in l]
    producer = fdf_inf_lines(blocks["fdf-producer"])
    volume = provider + producer + module_lines
    if apriori:
        volume.append(f"INF  {early_consumer}")
    volume.append(f"INF  {LATE_CONSUMER}")

    out = stock.split("\n")
    # The volume that holds the PEIMs: the lines go at its end.
    start = next((i for i, l in enumerate(out) if l.strip() == "[FV.PEIFV]"), None)
    if start is None:
        raise DocError("the stock FDF has no [FV.PEIFV]")
    end = next((i for i in range(start + 1, len(out)) if out[i].strip().startswith("[")), len(out))
    if apriori:
        listed = apriori_lines(blocks["fdf-apriori"])
        open_at = next((i for i in range(start, end) if out[i].strip().startswith("APRIORI PEI")), None)
        if open_at is None:
            raise DocError("the stock FDF's PEI volume has no APRIORI PEI list")
        close_at = next(i for i in range(open_at, end) if out[i].strip() == "}")
        own = {inf_path(l) for l in out[open_at + 1:close_at] if l.strip().startswith("INF")}
        added = [f"  {l}" for l in listed if inf_path(l) not in own]
        out[close_at:close_at] = added
        end += len(added)
    out[end:end] = [f"INF  {l[3:].strip()}" for l in volume] + [""]
    rules = []
    for header, body in rule_sections(form_block):
        rules.append(header)
        rules += [f"  {l}" if not l.startswith("FILE") and l != "}" else l for l in body]
        rules.append("")
    return "\n".join(out).rstrip("\n") + "\n\n" + "\n".join(rules)


def apriori_lines(text):
    out = [l for inside, l in fdf_inf_statements(text) if inside]
    if not out:
        raise DocError("block fdf-apriori lists no INF inside APRIORI PEI { }")
    return out


def early_consumer_path(blocks):
    """The consumer docs/platform.md's a priori list names: its PlatformPkg line that is not the provider."""
    provider = {inf_path(l) for _, b in sections(blocks["dsc-provider"]) for l in b}
    names = [inf_path(l) for l in apriori_lines(blocks["fdf-apriori"])
             if inf_path(l).startswith("PlatformPkg/") and inf_path(l) not in provider]
    if len(names) != 1:
        raise DocError("the a priori list names no single consumer of the platform's own")
    return names[0]


def merge_inf(base, fragment):
    """The INF `base` ([header] -> lines, in order) with the fragment's lines added to its sections."""
    out = {h: list(l) for h, l in base}
    for header, lines in sections(fragment):
        if not header:
            raise DocError("an INF fragment line outside any section")
        out.setdefault(header, []).extend(lines)
    return out


def write_inf(path, sections_map):
    text = ""
    for header, lines in sections_map.items():
        text += f"{header}\n" + "".join(f"  {l}\n" for l in lines) + "\n"
    path.write_text(text)


def write_consumer(workspace, inf, blocks, before_memory, guid, args):
    folder = workspace / pathlib.Path(inf).parent
    folder.mkdir(parents=True, exist_ok=True)
    base_name = pathlib.Path(inf).stem
    (folder / "ZelkPlatformConsumer.c").write_text(pathlib.Path(args.consumer).read_text())
    (folder / "ZelkConsumerExample.c").write_text(blocks["consumer-c"])
    # The expected answers, generated for the project's own build of the test
    # PEIMs: here the platform's AutoGen.h gives the base types.
    expected = pathlib.Path(args.expected).read_text()
    (folder / "ZelkQemuData.c").write_text(re.sub(r'#include "pei/pi/PiBase.h"\n', "", expected))
    flags = f"-I{args.source_root}" + (" -DZELK_BEFORE_MEMORY" if before_memory else "")
    base = [
        ("[Defines]", ["INF_VERSION    = 0x00010005", f"BASE_NAME      = {base_name}", f"FILE_GUID      = {guid}",
                       "MODULE_TYPE    = PEIM", "VERSION_STRING = 1.0",
                       "ENTRY_POINT    = ZelkPlatformConsumerEntry"]),
        ("[Sources]", ["ZelkPlatformConsumer.c", "ZelkConsumerExample.c", "ZelkQemuData.c"]),
        ("[Packages]", ["OvmfPkg/OvmfPkg.dec"]),
        ("[LibraryClasses]", ["PeimEntryPoint", "BaseLib", "HobLib", "IoLib", "PcdLib",
                              "PeiServicesLib", "PrintLib"]),
        ("[Ppis]", ["gEfiPeiMemoryDiscoveredPpiGuid   ## SOMETIMES_CONSUMES"]),
        ("[Guids]", ["gZelkInfoHobGuid   ## CONSUMES"]),
        ("[FixedPcd]", ["gUefiOvmfPkgTokenSpaceGuid.PcdOvmfSecPeiTempRamBase",
                        "gUefiOvmfPkgTokenSpaceGuid.PcdOvmfSecPeiTempRamSize"]),
    ]
    merged = merge_inf(base, blocks["consumer-inf"])
    if "[Depex]" not in merged or not merged["[Depex]"]:
        raise DocError("block consumer-inf gives no [Depex]")
    if not before_memory:
        merged["[Depex]"] = [" ".join(merged["[Depex]"]) + " AND gEfiPeiMemoryDiscoveredPpiGuid"]
    merged["[BuildOptions]"] = [f"GCC:*_*_*_CC_FLAGS = {flags}"]
    write_inf(folder / f"{base_name}.inf", merged)


def write_provider(workspace, blocks):
    paths = [inf_path(l) for _, b in sections(blocks["dsc-provider"]) for l in b]
    if len(paths) != 1:
        raise DocError("block dsc-provider does not name one INF")
    folder = workspace / pathlib.Path(paths[0]).parent
    folder.mkdir(parents=True, exist_ok=True)
    inf = blocks["provider-inf"]
    sources = dict(sections(inf)).get("[Sources]", [])
    if len(sources) != 1:
        raise DocError("block provider-inf does not list one source")
    (folder / pathlib.Path(paths[0]).name).write_text(inf)
    (folder / sources[0]).write_text(blocks["provider-c"])


def compose(args):
    blocks = read_blocks(args.doc)
    workspace = pathlib.Path(args.workspace)
    platform = PLATFORMS[args.machine]
    stock = pathlib.Path(args.stock) / "OvmfPkg"
    early = early_consumer_path(blocks)
    consumers = [LATE_CONSUMER] + ([early] if FORMS[args.form][1] else [])
    overlay = workspace / "OvmfPkg"
    overlay.mkdir(parents=True, exist_ok=True)
    (overlay / f"{platform}.dsc").write_text(
        compose_dsc((stock / f"{platform}.dsc").read_text(), blocks, args.machine, consumers))
    (overlay / f"{platform}.fdf").write_text(
        compose_fdf((stock / f"{platform}.fdf").read_text(), blocks, args.machine, args.form, early))
    write_provider(workspace, blocks)
    write_consumer(workspace, LATE_CONSUMER, blocks, False, "5CB30806-7329-4CDD-9084-7E3E305A2838", args)
    write_consumer(workspace, early, blocks, True, "09520363-E81C-44D9-A1BE-C0BC3FA1CC8E", args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    check = sub.add_parser("check")
    check.add_argument("doc")
    comp = sub.add_parser("compose")
    comp.add_argument("doc")
    comp.add_argument("--machine", choices=sorted(PLATFORMS), required=True)
    comp.add_argument("--form", choices=list(FORMS), required=True)
    for option in ("--stock", "--workspace", "--consumer", "--expected", "--source-root"):
        comp.add_argument(option, required=True)
    args = parser.parse_args()
    try:
        if args.command == "check":
            blocks = read_blocks(args.doc)
            early_consumer_path(blocks)
            for name in FORMS.values():
                if len(fdf_inf_lines(blocks[name[0]])) != 1:
                    raise DocError(f"block {name[0]} does not give one INF line of the module")
            print(f"{args.doc}: all {len(blocks)} blocks the platform test builds are there")
        else:
            compose(args)
    except DocError as e:
        print(f"platform_test.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
