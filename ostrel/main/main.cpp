// The ledger host. Serving a ledger comes with the host server; until then it only knows its
// command line.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string root;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::puts("用法：ostrel --root <账本根目录>");
      return 0;
    }
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
      continue;
    }
    std::fprintf(stderr, "未知参数：%s\n", argv[i]);
    return 2;
  }
  if (root.empty()) {
    std::fputs("缺少 --root\n", stderr);
    return 2;
  }
  std::fputs("{\"error\":{\"code\":\"internal_error\",\"message\":\"宿主尚不可用\"}}\n", stderr);
  return 1;
}
