# bash completion for romforge: command words, options, host paths and, after -i IMAGE, the
# partitions and paths inside the image. The candidates come from romforge itself (its hidden
# "complete" command), so they follow the command table of the installed version.

_romforge() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local prog=${COMP_WORDS[0]}
    local image="" i
    local -a words=()

    case $prev in
        -i | -o | -b)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
    esac

    # The flags before the command word, then the command's words so far.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if ((${#words[@]} == 0)); then
            case ${COMP_WORDS[i]} in
                -i) image=${COMP_WORDS[i + 1]}; ((i++)); continue ;;
                -o | -b) ((i++)); continue ;;
                -q) continue ;;
            esac
        fi
        words+=("${COMP_WORDS[i]}")
    done

    if ((${#words[@]} == 0)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-i -o -b -q -h --help -V --version" -- "$cur"))
        return
    fi

    local -a args=()
    [[ -n $image ]] && args=(-i "$image")
    local IFS=$'\n'
    COMPREPLY=($("$prog" "${args[@]}" complete --after "${words[@]}" "$cur" 2>/dev/null))
    # A directory is completed without the space, so that its entries can follow.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

complete -F _romforge romforge
