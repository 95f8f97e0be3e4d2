corvik_benchmark(backup_archive DEPS corvik_backup_tool corvik_db corvik_cache fmt::fmt)
