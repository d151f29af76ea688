# Sourced by run.sh and test.sh after setup.sh: the tool paths that setup chose.
cache="${MORLA_CACHE:-$HOME/.cache/morla}"
if [[ -f "$cache/node.path" ]]; then
  PATH="$(cat "$cache/node.path"):$PATH"
  export PATH
fi
