#!/usr/bin/env bash
# Builds the Debian package of the program: the install of the normal build under /usr, with
# its runtime dependencies computed by dpkg-shlibdeps from the libraries that both halves of the
# program link (the executable and the desktop module it carries).
#   scripts/package.sh                      build the page and the program, then package
#   scripts/package.sh --no-build           package what build/ holds
#   options: --build-dir DIR (default build), --out DIR (default build/package)
# Prints the path of the .deb as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
out_dir=
do_build=1
while (($#)); do
  case "$1" in
    --no-build) do_build=0 ;;
    --build-dir) build_dir="$2"; shift ;;
    --out) out_dir="$2"; shift ;;
    *) echo "package: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
out_dir="${out_dir:-$build_dir/package}"

if ((do_build)); then
  scripts/web.sh build
  scripts/build.sh release
fi

exe="$build_dir/bin/dozerezad-odududa"
module="$build_dir/lib/dozerezad-desktop.embed.so"
for f in "$exe" "$module"; do
  [ -s "$f" ] || { echo "package: $f is missing; build first" >&2; exit 1; }
done
exe="$(realpath "$exe")"
module="$(realpath "$module")"

# The package version from the build's own: v1.45.0 -> 1.45.0, v1.46.0-rc.1 -> 1.46.0~rc.1
# (sorted before 1.46.0, as in the build's version rule); a development build -> 0~dev.
build_version="$("$exe" --version | cut -d' ' -f2)"
case "$build_version" in
  v[0-9]*) version="${build_version#v}"; version="${version//-/\~}" ;;
  *) version="0~${build_version//[^A-Za-z0-9.+~]/.}" ;;
esac
arch="$(dpkg --print-architecture)"

work="$(mktemp -d "${TMPDIR:-/tmp}/dz-package-XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"

# The component install writes its own manifest, so the user's install_manifest.txt stays.
DESTDIR="$stage" cmake --install "$build_dir" --prefix /usr --strip --component Unspecified >/dev/null

# --strip leaves the compiler's notes (.comment, .note), which nothing reads at run time.
objcopy --remove-section=.comment --remove-section=.note "$stage/usr/bin/dozerezad-odududa"

# The project's own address: the package's maintainer, the copyright file's contact.
maintainer="${DZ_PACKAGE_MAINTAINER:-Dozerezad Odududa <odududa@dozerezad.org>}"

# The copyright file names the program's licence and the licences of the packages whose code
# the page's script carries and of the libraries compiled or linked into the program.
doc="$stage/usr/share/doc/dozerezad-odududa"
mkdir -p "$doc"
node web/scripts/copyright.mjs >"$doc/copyright"
chmod 0644 "$doc/copyright"

# The changelog of a native package (its version has no Debian revision): the release this
# build is, dated as the metainfo dates it (the day of the build for a development build).
release_date="$(sed -n 's/.*<release version="[^"]*" date="\([0-9-]*\)".*/\1/p' \
  "$stage/usr/share/metainfo/org.dozerezad.odududa.metainfo.xml")"
if [ -n "$release_date" ]; then
  changelog_date="$(LC_ALL=C date -u -R -d "$release_date 12:00")"
  change="Release $build_version."
else
  changelog_date="$(LC_ALL=C date -u -R ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})"
  change="Development build, not a release."
fi
printf 'dozerezad-odududa (%s) unstable; urgency=medium\n\n  * %s\n\n -- %s  %s\n' \
  "$version" "$change" "$maintainer" "$changelog_date" | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# lintian's false findings, each with its reason in the file.
mkdir -p "$stage/usr/share/lintian/overrides"
install -m 0644 packaging/lintian-overrides "$stage/usr/share/lintian/overrides/dozerezad-odududa"

# dpkg-shlibdeps reads the source package's control file from the current folder.
mkdir -p "$work/src/debian"
printf 'Source: dozerezad-odududa\n\nPackage: dozerezad-odududa\nArchitecture: any\n' \
  >"$work/src/debian/control"
# The desktop module's libraries are the ones that matter: the executable links only the C
# library and loads the module from memory, where no tool can see it.
depends="$(cd "$work/src" && dpkg-shlibdeps -O -e"$exe" -e"$module" 2>"$work/shlibdeps.err" |
  sed -n 's/^shlibs:Depends=//p')" || {
  cat "$work/shlibdeps.err" >&2
  exit 1
}
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
installed_size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
cat >"$stage/DEBIAN/control" <<EOF
Package: dozerezad-odududa
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Recommends: gnome-keyring | kwalletmanager | keepassxc, xdg-utils
Section: non-free/net
Priority: optional
Homepage: https://dozerezad.org/odududa/
Description: personal desktop client of a Quillmere server
 The desktop client of a Quillmere server: a window with the user's chats with
 their AI agents, living in the tray, and an execution device on which the
 agents' file tools run in worker processes, each call journalled.
 .
 Its texts are in Russian.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)

mkdir -p "$out_dir"
deb="$out_dir/dozerezad-odududa_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz -z6 --build "$stage" "$deb" >/dev/null
echo "$deb"
