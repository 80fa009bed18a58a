export const productName = '朔禾本地模型中台';
export const incompatibleText = '您的电脑无法运行该软件';
