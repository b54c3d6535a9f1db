# Sourced first by every script: with -h or --help among its arguments the script prints its
# opening comment, which is its help (then the file help_also names, if set), and ends there,
# before anything is installed or built.
for _kz_arg in "$@"; do
  if [ "$_kz_arg" = --help ] || [ "$_kz_arg" = -h ]; then
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
    if [ -n "${help_also:-}" ]; then
      echo
      cat "$help_also"
    fi
    exit 0
  fi
done
unset _kz_arg
