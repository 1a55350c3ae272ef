// Build-time tool: writes the bundle's text vault (app/texts.vault) from the plain prompt texts, so
// the shipped program carries the texts only enciphered. Usage: build_texts_vault <output file>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/prompts/vault.hpp"
#include "app/prompts_plain/texts.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: build_texts_vault <output file>\n";
    return 2;
  }
  try {
    const std::filesystem::path out = argv[1];
    const std::filesystem::path tmp = out.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << app::prompts::build_vault(app::prompts_plain::TEXTS);
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "build_texts_vault: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
