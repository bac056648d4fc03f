# bash completion for quillcast-cli: its commands, options and formats. Pad
# links and hashes are typed, never taken from files, so nothing completes
# to a file name.
_quillcast_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--format=t" comes as "--format" "=" "t" (= breaks words).
  if [ "$prev" = "=" ] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [ "$cur" = "=" ]; then
    prev=$prev cur=""
  fi
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      add | get)
        command=${COMP_WORDS[i]}
        break
        ;;
      --api | --api-auth | --gateway) ((i++)) ;;
    esac
  done
  COMPREPLY=()
  case $prev in
    --format)
      [ "$command" = add ] && mapfile -t COMPREPLY < <(compgen -W "md txt html pdf odt" -- "$cur")
      return 0
      ;;
    --api)
      mapfile -t COMPREPLY < <(compgen -W "/ip4/127.0.0.1/tcp/5001" -- "$cur")
      return 0
      ;;
    --gateway)
      mapfile -t COMPREPLY < <(compgen -W "http://127.0.0.1:8080" -- "$cur")
      return 0
      ;;
    --api-auth) return 0 ;;
  esac
  local words="--api --api-auth --gateway -h --help -V --version"
  case $command in
    add) words+=" --format" ;;
    get) ;;
    *) words+=" add get" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _quillcast_cli quillcast-cli
