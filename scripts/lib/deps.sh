# Installs the Debian packages a job needs, only those that are missing.
_apt_updated=0
_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [ $_apt_updated -eq 0 ]; then
    $sudo apt-get update -qq
    _apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ensure_packages() {
  case "$1" in
    # python3-*: the Python package's tests, pip's offline install among them.
    build) _install cmake ninja-build g++ gcc libgtest-dev googletest binutils pkg-config \
      python3 python3-pip python3-setuptools python3-wheel ;;
    fuzz) _install clang libclang-rt-14-dev ;;
    # The release build's tests: the lossy paths (namespaces joined by
    # vde2's wirefilter) and the Wireshark dissector under tshark (answered
    # beforehand: no setuid dumpcap, so that the install asks nothing).
    netns)
      local sudo=""
      [ "$(id -u)" -eq 0 ] || sudo=sudo
      echo "wireshark-common wireshark-common/install-setuid boolean false" |
        $sudo debconf-set-selections
      _install iproute2 vde2 iputils-ping tshark python3
      ;;
    # The network benchmark's other systems (ENet, SRT); the loopback
    # comparison's ZeroMQ and its chart.
    bench) _install libbenchmark-dev libenet-dev libsrt-openssl-dev libzmq3-dev gnuplot-nox \
      pkg-config iproute2 vde2 iputils-ping util-linux ;;
    windows)
      # The 32-bit DLL is built with MinGW-w64 and its tests run under wine.
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo dpkg --add-architecture i386
        _apt_updated=0
      fi
      _install g++-mingw-w64-i686-posix wine wine32:i386
      ;;
  esac
}
